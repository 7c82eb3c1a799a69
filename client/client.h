// The client program's entry: the login dialogue, then the interactive loop.
#pragma once

extern char username[32];  // the user name as typed, at most 31 characters
extern int client_socket;  // the one connection to the server, -1 before it exists

// Runs the whole client: the options, the dialogue, the handshake and, after
// an accepted login, the interactive loop (which ends the program itself).
// Returns the exit status of a run that ends before the loop: 0 after
// --help, --version, a registration exchange or the end of input at the
// menu; 2 for a bad option; 1 on every other failure and on a refused login.
int client_main(int argc, char** argv);
