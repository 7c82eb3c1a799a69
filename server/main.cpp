// The server program's entry: everything else lives in the chat_server library.
#include "server.h"

int main() { return server_main(); }
