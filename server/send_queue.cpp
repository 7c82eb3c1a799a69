// The send queues. For now each queued text is sent at once, one send each.
#include "send_queue.h"

#include <sys/socket.h>

#include <cstring>

int queue_text_locked(client_slot* slot, const char* data, size_t length) {
  if (!slot || !slot_is_live(slot)) return 0;
  return send(slot->sock, data, length, MSG_NOSIGNAL) != -1;
}

int queue_text(client_slot* slot, const char* text) {
  if (!text) return 0;
  std::lock_guard<std::mutex> lock(clients_mutex);
  return queue_text_locked(slot, text, strlen(text));
}
