// What a typed line does: local commands, the length limit, the notice and the send.
#pragma once

#include <cstddef>

#include "net/link.h"

// The longest line that is sent: the server's own limit for one line.
constexpr size_t typed_line_max = 1024;

// Where the password of "/join ROOM PASSWORD" begins in line: the first
// character after the room word and the blanks behind it. Returns 0 when
// the line is no join or names no password. Pure.
size_t join_password_start(const char* line, size_t length);

// Writes line into out (out_size bytes, always terminated) with the
// password of a join replaced by "***", for the history and the command
// notice. Pure.
void mask_join_password(const char* line, char* out, size_t out_size);

// What handle_typed_line asks of the loop.
enum typed_line_result {
  TYPED_CONTINUE = 1,  // go on reading
  TYPED_QUIT = 2,      // the user leaves: end with status 0
};

// Handles one typed line of length bytes for the connection link: "/help"
// prints the help text, "/quit" asks to leave, an empty line does nothing, a
// line over typed_line_max bytes is refused with a notice; every other line
// is queued on link with its line end (refused with a notice when the
// link's output is full), a line that begins with "/" after the command
// notice. Prints on standard output; sends nothing itself. Returns a
// typed_line_result.
int handle_typed_line(server_link& link, const char* line, size_t length);

// Prints the help text, with no line end added.
void print_help();

// Prints text as a refusal (bold red when colours are on) and a line end.
void print_refusal(const char* text);
