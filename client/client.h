// The client program's entry: the login dialogue, then the interactive loop.
#pragma once

extern char username[32];  // the user name as typed, at most 31 characters
extern int client_socket;  // the one connection to the server, -1 before it exists

// Runs the whole client: the dialogue, the handshake and, after an accepted
// login, the interactive loop (which ends the program itself). Returns the
// exit status of a dialogue that ends before the loop: 0 after a
// registration exchange, 1 on every failure and on a refused login.
int client_main();
