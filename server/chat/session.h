// The client session: the thread that serves one admitted user, and the
// parsing of the lines it receives.
#pragma once

#include <cstddef>

// What a received session line asks for: a line that begins with "/" is a
// command, named by its first white-space-separated word (compared exactly);
// every other line is a chat line.
enum session_line_kind {
  SESSION_JOIN,     // "/join", with or without a room after it
  SESSION_ROOMS,    // "/rooms"
  SESSION_WHO,      // "/who"
  SESSION_MSG,      // "/msg"
  SESSION_ME,       // "/me"
  SESSION_UNKNOWN,  // any other word that begins with "/"
  SESSION_CHAT,     // a line that does not begin with "/"
};

// Classifies a NUL-terminated session line; null counts as a chat line.
session_line_kind classify_session_line(const char* text);

// Thread body; arg is the user's client_slot, taken at admission (which has
// queued the success reply and the greeting). Places the user in lobby, serves its lines until the connection ends, then
// tells its room "%s left the chat", takes the slot out of every room, ends
// its send queue, closes the connection and frees the slot (sock 0, under
// clients_mutex) as its very last step. Returns null.
void* handle_client(void* arg);
