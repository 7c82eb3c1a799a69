// The client program's entry: the login dialogue, then the interactive loop.
#pragma once

// Runs the whole client; returns the exit status.
int client_main();
