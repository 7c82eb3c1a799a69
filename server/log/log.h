// The event log: records go through a bounded queue to one log thread, which
// writes them to server.log and, without ever blocking, to the console.
//
// Every function here may be called from any thread. server_log and
// console_printf never wait for a write: they format, take the queue's lock
// for a push, and return. Only the log thread touches the file and the
// console while the log is open; before log_open and after log_close a
// record goes straight to the console (non-blocking) and nowhere else. A
// child forked while the log is open has no log thread: it writes its own
// records at once, to the console and to the server.log it inherited.
#pragma once

#include <cstddef>

// Bytes of one message, or of one console line, that reach the log; the rest
// is replaced by a note of how many bytes were left out.
constexpr size_t LOG_TEXT_LIMIT = 1024;

// Records waiting for the log thread, at most: past either bound a record is
// dropped and counted, and "WARN: N log records dropped" follows once the
// log thread gets to it.
constexpr size_t LOG_QUEUE_RECORDS = 65536;
constexpr size_t LOG_QUEUE_BYTES = 16u << 20;

// How much a record matters. ROOM, MESSAGE, RECV and DISCONNECT records count
// as info; a level word the log does not know counts as info too.
enum class log_level { debug, info, warn, error };

// Reads "debug", "info", "warn" or "error" in any case into *out. Returns
// false (and leaves *out alone) for any other text, or a null one.
bool log_level_parse(const char* text, log_level* out);

// Opens path for appending (created with mode 0600; an existing file keeps
// its mode) and starts the log thread; a log already open is closed first.
// On failure it writes "[stamp] ERROR: Cannot open log file <path>: <reason>"
// to the console itself and returns false: the caller ends the start.
// Call from one thread at a time (the start, a test's set-up).
bool log_open(const char* path);

// Records of a lower level than this are neither queued nor written; debug
// (everything) until called. Takes effect for records logged after it.
void log_set_level(log_level level);

// Queues "[stamp] level: message" for server.log and the console, the console
// copy in blue when standard output was a terminal at log_open. Both copies
// show the message as make_visible does, without the one line end it may
// close with, and cut to LOG_TEXT_LIMIT bytes: a record is always one line
// that no user text can forge or use to drive a terminal. Null texts read as
// empty. The levels in use: DEBUG INFO WARN ERROR ROOM MESSAGE RECV DISCONNECT.
void server_log(const char* level, const char* message);

// Queues a formatted line for the console alone, shown like a log message:
// the line end that closes the format is kept, every other byte is made
// visible, and the line is cut to LOG_TEXT_LIMIT bytes. console_printf is
// console_printf_at(log_level::info, ...).
void console_printf_at(log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For SIGHUP (call it on the main thread, not in the handler): the log thread
// writes what was queued before this call to the file it has, then opens the
// path again (the old file may have been renamed), and logs INFO "Log
// reopened" into the new one. When that open fails, it logs ERROR "Cannot
// reopen log file <path>: <reason>" and keeps the file it had. Does nothing
// while the log is closed.
void log_reopen();

// Waits, at most timeout_ms, until every record queued before the call has
// been written to server.log and offered to the console. Returns true when
// they have (also when the log is closed).
bool log_flush(int timeout_ms);

// Writes what is queued (bounded: a console that takes nothing costs at most
// about 300 ms), stops the log thread and closes server.log. No line reaches
// the file after this returns, also not from a thread that is logging at
// this moment. Harmless when the log is closed.
void log_close();
