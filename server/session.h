// The client session: the thread that serves one admitted user, and the
// parsing of the lines it receives.
#pragma once

#include <cstddef>

// What a received session line asks for.
enum session_line_kind {
  SESSION_JOIN,   // begins with "/join " (the blank included, case-sensitive)
  SESSION_ROOMS,  // exactly "/rooms"
  SESSION_CHAT,   // anything else, also other lines that begin with "/"
};

// Classifies a NUL-terminated session line; null counts as a chat line.
session_line_kind classify_session_line(const char* text);

// Reads the two white-space-separated words of the text behind "/join " into
// room (room_size bytes) and password (password_size bytes). White space
// before each word is skipped; a word longer than its field is cut to
// size-1 characters and its rest dropped, never spilling into the next word;
// a missing word is left empty; anything after the second word is ignored.
// Both fields are always terminated (when their size is not 0). Null args
// reads as empty. Returns 1.
int parse_join_arguments(const char* args, char* room, size_t room_size, char* password,
                         size_t password_size);

// Builds the "/rooms" reply into out: "Available Rooms:\n", then one
// "- name (Members: n)\n" line per room in table order. When the whole
// listing does not fit, it stops early enough that a last line
// "... and N more rooms\n" fits behind it, N counting the rooms left out
// (out_size must hold at least the header and that line). Returns N, 0 when
// every room is listed. Takes clients_mutex; the caller must not hold it.
int build_room_list(char* out, size_t out_size);

// Thread body; arg is the user's client_slot, taken at admission. Greets the
// user, places it in lobby, serves its lines until the connection ends, then
// takes the slot out of every room, ends its send queue, closes the
// connection and frees the slot (sock 0, under clients_mutex) as its very
// last step. Returns null.
void* handle_client(void* arg);
