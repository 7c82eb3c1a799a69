// Placeholder until the event log lands.
#include "log.h"

#include <cstdio>

int log_open(const char*) { return 0; }
void log_close() {}
void server_log(const char* level, const char* message) { printf("%s: %s\n", level, message); }
