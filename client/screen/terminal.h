// Reading the answers of the login dialogue, the password with the terminal's echo off.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads one line from in and keeps at most size-1 of its characters (size > 0),
// without the line end; the rest of a longer line is read and dropped, so the
// next read starts on the next line. buf is empty when input has ended.
// *line_length (when not null) gets the length of the whole line, so that
// the caller can tell a cut line. Returns 1 when a line (empty or not) was
// read, 0 at end of input or error.
int read_answer_line(FILE* in, char* buf, size_t size, size_t* line_length);

// Prints prompt and reads one line from standard input as read_answer_line
// does. When standard input is a terminal, the echo is switched off before
// the prompt appears and switched back on however the read ends: a line, end
// of input, an error, or SIGINT, SIGTERM, SIGHUP or SIGQUIT, which restore it
// and then end the program as they would have. A line end is shown after an
// answer typed without echo. Returns what read_answer_line returns.
int read_hidden_line(const char* prompt, char* buf, size_t size, size_t* line_length);
