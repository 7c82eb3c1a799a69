#include "server.h"

int main() { return server_main(); }
