// Placeholder until the session lands: receive until the peer closes.
#include "session.h"

#include <sys/socket.h>
#include <unistd.h>

#include "server.h"

void* handle_client(void* arg) {
  client_slot* slot = static_cast<client_slot*>(arg);
  char buffer[SESSION_RECV_SIZE];
  while (recv(slot->sock, buffer, sizeof buffer, 0) > 0) {
  }
  std::lock_guard<std::mutex> lock(clients_mutex);
  close(slot->sock);
  slot->sock = 0;
  return nullptr;
}
