// Placeholder until the account store lands.
#include "accounts.h"

int init_database() { return 0; }
int register_user(const char*, const char*) { return 0; }
int authenticate_user(const char*, const char*) { return 0; }
void close_database() {}
