// What the lines from the server tell the client about the session: the
// room it is in (and the password it was joined with, for a rejoin), the
// state that decides a line's class (room lists, history replays, chat
// seen), mentions and the names that Tab completes. The client's one thread
// only; the state lives in room_follow.cpp.
#pragma once

#include <string>

#include "screen/display.h"

// How to show one whole line from the server (not a continuation) for the
// user named me, and what it changes: the class in context, whether it
// names me (reverse video), whether it rings the bell. Learns senders and
// members for completion and follows the server's join replies.
struct line_verdict {
  int class_value;
  bool reverse;
  bool bell;
};
line_verdict follow_server_line(const char* text, const std::string& me);

// Notes a "/join ROOM [PASSWORD]" line the user sent (length bytes), so
// that the reply can tell which password the room was joined with.
void follow_join_request(const char* line, size_t length);

// The room the server last confirmed ("lobby" at first).
const std::string& followed_room();

// The line that joins the followed room again on a new session (with its
// password), or "" in the lobby; it counts as a join request.
std::string rejoin_line();

// A new session starts in the lobby: lists, replays and "before any chat"
// start afresh. A join asked for before (a rejoin) still gets its password.
void follow_new_session();
