// The event log: one blue line on the console and one plain line in server.log.
#pragma once

#include <cstddef>

// Opens path for appending as the log file. Returns 1, or 0 when it cannot be
// opened; the log then goes to the console alone.
int log_open(const char* path);

// Closes the log file. No line reaches the file after this returns, also not
// from a thread that is logging at this moment.
void log_close();

// Writes "[stamp] level: message" to the console (blue, with control bytes
// of the message made visible) and, while it is open, to the log file as
// given, flushed at once. Callable from every thread.
void server_log(const char* level, const char* message);

// Prints a formatted line on standard output alone, with one write; control
// bytes other than line end and tab, and DEL, are made visible, so user text
// never reaches the operator's terminal raw.
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies text into out (out_size bytes, always terminated) with every control
// byte other than "\n" and "\t" written as "^" and a letter (ESC as "^[") and
// DEL as "^?". Returns the length written.
size_t make_visible(const char* text, char* out, size_t out_size);
