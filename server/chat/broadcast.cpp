// Room broadcast: formats a chat line once and appends it to the send queue
// of every live member of one room under clients_mutex, dropping those whose
// queue failed or overflowed; also the private message to every session of
// one user.
#include "chat/broadcast.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "net/send_queue.h"

namespace {

constexpr size_t PRESENCE_TEXT_SIZE = 64;  // a user name and a few words

// Under clients_mutex, which the caller holds.
int sender_is_live_member(const chat_room* room, const client_slot* sender) {
  return slot_is_live(sender) && room_has_member_locked(room, sender);
}

// Marks the slots that one delivery has reached, so that a slot listed twice
// gets a line once, at one look per member (a search of the earlier entries
// took half of the hold of clients_mutex with 500 members). Entry i is slot i's
// mark; delivery_round changes with every delivery. Under clients_mutex.
uint32_t reached_in_round[MAX_CLIENTS];
uint32_t delivery_round;

// Starts a delivery: no slot is marked reached. The caller holds clients_mutex.
void start_delivery_round() {
  if (++delivery_round == 0) {
    memset(reached_in_round, 0, sizeof reached_in_round);
    delivery_round = 1;
  }
}

// 1 when the slot was reached in this round already; marks it otherwise.
// The caller holds clients_mutex.
int reached_before(const client_slot* slot) {
  uint32_t* mark = &reached_in_round[slot - clients];
  if (*mark == delivery_round) return 1;
  *mark = delivery_round;
  return 0;
}

// Delivers line to every live member of the room but the sender, once per
// slot, in list order. The caller holds clients_mutex.
void deliver_to_members_locked(chat_room* room, const char* line, size_t length,
                               const client_slot* sender) {
  start_delivery_round();
  // The count is read on every step: dropping a member lowers it, and the
  // step back makes the member moved into the gap the next one examined.
  for (int i = 0; i < room->member_count; ++i) {
    client_slot* member = room->members[i];
    if (!member || !slot_is_live(member) || member == sender || reached_before(member)) continue;
    // Only appends: the writers are woken once, after the lock. A refused
    // append has marked the slot gone, and its writer shuts it down.
    if (!queue_line_locked(member, line, length)) {
      room_remove_member_at_locked(room, i);
      --i;
    }
  }
}

// Formats "format" (room name, sender name, text) into line (CHAT_LINE_SIZE
// bytes) and delivers it when the sender is a live member of the room. The
// line is formatted under the lock: only a room the sender is in is sure to
// keep its name until the lock is released. The writers are woken once, after
// the lock is released. Returns 1 when it was delivered (to nobody, perhaps),
// 0 when the sender test failed. Takes clients_mutex.
int broadcast_line(chat_room* room, const char* format, const char* text, client_slot* sender,
                   char* line) {
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    if (!sender_is_live_member(room, sender)) return 0;
    snprintf(line, CHAT_LINE_SIZE, format, room->name, sender->username, text);
    deliver_to_members_locked(room, line, strlen(line), sender);
  }
  send_queue_wake();
  return 1;
}

}  // namespace

void broadcast_room_message(chat_room* room, const char* text, client_slot* sender) {
  if (!room || !sender || !text) return;
  char line[CHAT_LINE_SIZE];
  if (broadcast_line(room, FMT_CHAT_LINE, text, sender, line)) server_log("MESSAGE", line);
}

void broadcast_presence(chat_room* room, const char* format, client_slot* sender) {
  if (!format || !sender) return;
  char text[PRESENCE_TEXT_SIZE];
  snprintf(text, sizeof text, format, sender->username);
  broadcast_room_message(room, text, sender);
}

void broadcast_room_action(chat_room* room, const char* text, client_slot* sender) {
  if (!room || !sender || !text) return;
  char line[CHAT_LINE_SIZE];
  if (broadcast_line(room, FMT_ACTION_LINE, text, sender, line)) server_log("MESSAGE", line);
}

void broadcast_farewell(client_slot* sender, const char* text) {
  if (!sender || !text) return;
  char line[CHAT_LINE_SIZE];
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    chat_room* room = room_find_locked(sender->current_room);
    if (!room) return;
    // A slot that a delivery dropped is gone and no longer listed, yet the
    // room it was dropped from is still the one to tell.
    if (slot_is_live(sender) && !room_has_member_locked(room, sender)) return;
    snprintf(line, sizeof line, FMT_CHAT_LINE, room->name, sender->username, text);
    deliver_to_members_locked(room, line, strlen(line), sender);
  }
  send_queue_wake();
  server_log("MESSAGE", line);
}

void send_private_message(client_slot* sender, const char* target, const char* text) {
  if (!sender) return;
  if (!target) target = "";
  if (!text) text = "";
  char line[CHAT_LINE_SIZE];
  snprintf(line, sizeof line, FMT_PM_FROM, sender->username, text);
  size_t length = strlen(line);

  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    int reached = 0;
    for (client_slot& slot : clients) {
      if (!slot_is_live(&slot) || strcmp(slot.username, target) != 0) continue;
      queue_text_locked(&slot, line, length);
      reached = 1;
    }
    if (reached) {
      snprintf(line, sizeof line, FMT_PM_TO, target, text);
      queue_text_locked(sender, line, strlen(line));
      return;
    }
  }

  char reply[CHAT_LINE_SIZE];
  snprintf(reply, sizeof reply, FMT_PM_NOT_FOUND, target);
  queue_text(sender, reply);
}
