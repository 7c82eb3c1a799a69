// The interactive loop after login: one poll over the terminal, the
// connection and the signals, and the reconnect when the connection is lost.
// All of it runs on the client's one (main) thread.
#pragma once

#include <string>

#include "net/handshake.h"
#include "net/link.h"
#include "options.h"

// How long an unfinished line from the server waits for its end before it is shown.
constexpr int tail_wait_ms = 100;
// Piped input: after its end the client waits this long at most for replies.
constexpr int piped_end_wait_ms = 2000;
// ... and leaves earlier once all is sent and nothing came for this long.
constexpr int piped_quiet_ms = 500;
// The longest wait between two reconnect attempts.
constexpr int reconnect_wait_max_s = 30;

// The wait before reconnect attempt number attempt (0 first): 1, 2, 4 ...
// reconnect_wait_max_s seconds, times jitter (0.8 to 1.2). Pure.
double reconnect_delay_s(int attempt, double jitter);

// Runs the chat on link (logged in as who) until "/quit", the end of input
// (status 0), a lost connection with options.reconnect off or a refused
// login on reconnect (status 1), or an ending signal (which then ends the
// program as it would have). early holds the session's first bytes. On a
// terminal, lines are edited with readline and what arrives is printed above
// the input line, which is then drawn again as it was; the terminal is
// restored on every way out. Takes over link and who for good.
[[noreturn]] void run_interactive_loop(const client_options& options, server_link& link,
                                       run_credentials& who, const std::string& early);
