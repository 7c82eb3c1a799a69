#include "client.h"

int client_main() { return 0; }
