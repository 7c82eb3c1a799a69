// The login dialogue: the connection first, then the menu, the name and the
// password, each checked as it is typed and asked again when refused. Runs
// on the client's one thread, before the loop; reads standard input.
#pragma once

#include <string>

#include "net/handshake.h"
#include "net/link.h"
#include "options.h"

// Prints what a failed open means ("Unknown host NAME: reason", "Could not
// connect to HOST:PORT: reason", "Certificate verify failed: reason") on
// standard output. Used at the start and by the reconnect.
void report_open_failure(const client_options& options, link_failure failure, const std::string& reason);

// "HOST:PORT" with an IPv6 address in brackets and every control visible.
std::string printable_endpoint(const client_options& options);

// The target that options name.
link_target target_of(const client_options& options);

// Runs the dialogue on standard input and output: connects (and verifies
// TLS) before the menu, then asks until a login is accepted. Returns -1
// with the logged-in link, the credentials of the run and the session's
// first bytes in early; otherwise the exit status: 0 when the input ended
// at a prompt, 1 when the server could not be reached, refused for good
// (three wrong passwords, a full server, too many sessions) or did not
// answer.
int run_dialogue(const client_options& options, server_link& link, run_credentials& who,
                 std::string& early);
