/*
 * Passes the command line to client_main, whose result becomes the exit status.
 */
#include "client.h"

int main(int argc, char** argv) { return client_main(argc, argv); }
