/*
 * Runs client_main and returns its result as the program's exit status.
 */
#include "client.h"

int main() { return client_main(); }
