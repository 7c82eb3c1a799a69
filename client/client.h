// The client program's entry: the options, the login dialogue, then the interactive loop.
#pragma once

// Runs the whole client. Returns the exit status of a run that ends before
// the loop: 0 after --help, --version or the end of input in the dialogue;
// 2 for a bad option; 1 when the server cannot be reached or refuses for
// good. The interactive loop ends the program itself.
int client_main(int argc, char** argv);
