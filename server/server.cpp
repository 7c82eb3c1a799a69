// Placeholder until the acceptor lands.
#include "server.h"

#include <cstring>

client_slot clients[MAX_CLIENTS];
std::mutex clients_mutex;

void safe_strcpy(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return;
  strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

int server_main() { return 0; }
