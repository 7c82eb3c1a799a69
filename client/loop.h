// The interactive loop after login: one poll over the terminal, the connection and the signals.
#pragma once

#include <cstddef>

// How long an unfinished line from the server waits for its end before it is shown.
constexpr int tail_wait_ms = 100;

// Shows the room the prompt names, from the server's join reply: at most 31
// characters, "lobby" until the first reply.
extern char current_room[32];

// Runs the chat on the connection sock until "/quit", the end of input
// (status 0), the end of the connection (status 1, after "Disconnected from
// server.") or an ending signal (which then ends the program as it would
// have). early holds the session's first bytes, received with the login
// reply (early_length of them). On a terminal, lines are edited with
// readline and what arrives is printed above the input line, which is then
// drawn again as it was; the terminal is restored on every way out.
[[noreturn]] void run_interactive_loop(int sock, const char* early, size_t early_length);
