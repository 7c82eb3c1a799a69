// The event log: one blue line on the console and one plain line in server.log.
#pragma once

#include <cstddef>

// Bytes of one message, or of one console line, that reach the log; the rest
// is replaced by a note of how many bytes were left out.
constexpr size_t LOG_TEXT_LIMIT = 1024;

// Opens path for appending as the log file, creating it with mode 0600 when
// it is missing (an existing file keeps its mode). Returns 1, or 0 when it
// cannot be opened; the log then goes to the console alone.
int log_open(const char* path);

// Closes the log file. No line reaches the file after this returns, also not
// from a thread that is logging at this moment.
void log_close();

// Writes "[stamp] level: message" to the console (blue) and, while it is
// open, to the log file, flushed at once. Both copies show the message as
// make_visible does, without the one line end it may close with, and cut to
// LOG_TEXT_LIMIT bytes: a record is always one line that no user text can
// forge or use to drive a terminal. Callable from every thread.
void server_log(const char* level, const char* message);

enum class log_level { debug, info, warn, error };

// console_printf for a line of the given level.
void console_printf_at(log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints a formatted line on standard output alone, with one write, shown
// like a log message: the line end that closes the format is kept, every
// other byte is made visible, and the line is cut to LOG_TEXT_LIMIT bytes.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reopens the log file at its path (after a rotation). Main thread.
void log_reopen();
