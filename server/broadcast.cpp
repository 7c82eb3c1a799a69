// Room broadcast: formats a chat line once and appends it to the send queue
// of every live member of one room under clients_mutex, dropping those whose
// queue failed or overflowed; also the private message.
#include "broadcast.h"

#include <cstdio>
#include <cstring>

#include "log.h"
#include "send_queue.h"

namespace {

// Under clients_mutex, which the caller holds.
int sender_is_live_member(const chat_room* room, const client_slot* sender) {
  for (int i = 0; i < room->member_count; ++i) {
    if (room->members[i] == sender && slot_is_live(sender)) return 1;
  }
  return 0;
}

int listed_before(const chat_room* room, int index) {
  for (int i = 0; i < index; ++i) {
    if (room->members[i] == room->members[index]) return 1;
  }
  return 0;
}

// Only appends: the writer is woken once after the whole loop. A refused
// append has marked the slot gone, and its writer shuts the connection down.
int deliver(client_slot* slot, const char* line, size_t length) {
  return queue_line_locked(slot, line, length);
}

void send_text_locked(client_slot* slot, const char* text) {
  queue_text_locked(slot, text, strlen(text));
}

}  // namespace

void broadcast_room_message(chat_room* room, const char* text, client_slot* sender) {
  if (!room || !sender || !text || text[0] == '/') return;

  char line[CHAT_LINE_SIZE];
  snprintf(line, sizeof line, FMT_CHAT_LINE, room->name, sender->username, text);
  size_t length = strlen(line);

  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    if (!sender_is_live_member(room, sender)) return;
    // The count is read on every step: dropping a member lowers it, and the
    // step back makes the member moved into the gap the next one examined.
    for (int i = 0; i < room->member_count; ++i) {
      client_slot* member = room->members[i];
      if (!member || !slot_is_live(member) || listed_before(room, i) || member == sender) continue;
      if (!deliver(member, line, length)) {
        room_remove_member_at_locked(room, i);
        --i;
      }
    }
  }
  send_queue_wake();

  server_log("MESSAGE", line);
}

void send_private_message(client_slot* sender, const char* target, const char* text) {
  if (!sender) return;
  if (!target) target = "";
  if (!text) text = "";

  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    for (int i = 0; i < MAX_CLIENTS; ++i) {
      client_slot* slot = &clients[i];
      if (!slot_is_live(slot) || strcmp(slot->username, target) != 0) continue;
      char line[CHAT_LINE_SIZE];
      snprintf(line, sizeof line, FMT_PM_FROM, sender->username, text);
      send_text_locked(slot, line);
      snprintf(line, sizeof line, FMT_PM_TO, target, text);
      send_text_locked(sender, line);
      return;
    }
  }

  char reply[CHAT_LINE_SIZE];
  snprintf(reply, sizeof reply, FMT_PM_NOT_FOUND, target);
  queue_text(sender, reply);
}
