// The session commands: "/join", "/rooms", "/who", "/msg", "/me", the reply
// to any other line that begins with "/", and the logged form of a line.
// The handlers themselves are members of session (chat/session.h); these
// are the pure helpers they share with the tests.
#pragma once

#include <cstddef>
#include <string>

// The text behind the command word of line (the first white-space-separated
// word) and the white space after it; the empty text when nothing follows.
// Null reads as empty.
const char* command_arguments(const char* line);

// Reads the two white-space-separated words of args into room (room_size
// bytes) and password (password_size bytes). White space before each word is
// skipped; a word longer than its field is cut to size-1 characters and its
// rest dropped, never spilling into the next word; a missing word is left
// empty; anything after the second word is ignored. Both fields are always
// terminated (when their size is not 0). Null args reads as empty. Returns 1.
int parse_join_arguments(const char* args, char* room, size_t room_size, char* password,
                         size_t password_size);

// A reply or notice: pattern (up to four %s) filled with the texts given,
// cut to 2047 bytes.
std::string format_text(const char* pattern, const std::string& a, const std::string& b = "",
                        const std::string& c = "", const std::string& d = "");

// Writes line as the log shows it into out (out_size bytes, always
// terminated, cut to out_size-1): secrets are masked, so "/join room pass"
// is logged as "/join room ***" and "/msg name text" as "/msg name ***".
// Every other line is copied as it is. Returns the length written.
size_t command_log_form(const char* line, char* out, size_t out_size);
