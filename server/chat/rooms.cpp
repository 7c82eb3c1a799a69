// The room registry: owns global_rooms and active_room_count, room creation
// and removal, and every change of a member list.
#include "chat/rooms.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "log/log.h"

chat_room global_rooms[MAX_ROOMS];  // rooms are the entries with in_use set
int active_room_count = 0;          // rooms in use, lobby included

namespace {

constexpr size_t ROOM_LOG_SIZE = 128;  // "Room created: " with two 31-character names

// The number of rooms that may exist, lobby included: the configured limit
// held to what the table can take.
int room_limit() {
  int limit = config.max_rooms;
  if (limit < 1) limit = 1;
  if (limit > MAX_ROOMS) limit = MAX_ROOMS;
  return limit;
}

int may_create_room(const client_slot* requester) {
  if (config.allow_room_creation) return 1;
  return requester && requester->is_admin;
}

// Fills the first free entry and only then marks it in use, so that the
// entry is complete before anything can see it. Null when no entry is free.
// The caller holds clients_mutex.
chat_room* room_create_locked(const char* name, const char* password) {
  for (chat_room& room : global_rooms) {
    if (room.in_use) continue;
    memset(&room, 0, sizeof room);
    safe_strcpy(room.name, name, sizeof room.name);
    safe_strcpy(room.password, password, sizeof room.password);
    room.is_private = password[0] != '\0';
    room.in_use = 1;
    ++active_room_count;
    return &room;
  }
  return nullptr;
}

int room_member_index_locked(const chat_room* room, const client_slot* slot) {
  for (int i = 0; i < room->member_count; ++i) {
    if (room->members[i] == slot) return i;
  }
  return -1;
}

// Takes the member at index out of the list, closing the gap in order; the
// room stays, also when it is now empty. The caller holds clients_mutex.
void room_unlink_member_locked(chat_room* room, int index) {
  memmove(&room->members[index], &room->members[index + 1],
          sizeof room->members[0] * static_cast<size_t>(room->member_count - index - 1));
  --room->member_count;
  room->members[room->member_count] = nullptr;
}

// Puts slot at the end of the member list, taking it out of its earlier
// place first, unless the list is full. The caller holds clients_mutex.
void room_place_member_locked(chat_room* room, client_slot* slot) {
  int index = room_member_index_locked(room, slot);
  if (index >= 0) room_unlink_member_locked(room, index);
  if (room->member_count >= MAX_CLIENTS) return;
  room->members[room->member_count++] = slot;
}

// Finds the room or creates it; *created tells which. The caller holds
// clients_mutex and passes name and password already cut to their fields.
chat_room* room_find_or_create_locked(const char* name, const char* password,
                                      const client_slot* requester, int* created) {
  *created = 0;
  chat_room* existing = room_find_locked(name);
  if (existing) {
    // A public room is entered with any password; a private one only with its own.
    if (existing->is_private && strcmp(existing->password, password) != 0) return nullptr;
    return existing;
  }
  if (active_room_count >= room_limit()) return nullptr;
  if (!may_create_room(requester)) return nullptr;
  chat_room* room = room_create_locked(name, password);
  *created = room != nullptr;
  return room;
}

void log_room_created(const char* name, const char* user) {
  char message[ROOM_LOG_SIZE];
  snprintf(message, sizeof message, "Room created: %s by user %s", name, user);
  server_log("ROOM", message);
}

void log_room_removed(const char* name) {
  char message[ROOM_LOG_SIZE];
  if (snprintf(message, sizeof message, "Room removed: %s", name) < 0) return;
  server_log("ROOM", message);
}

}  // namespace

void init_lobby_room() {
  chat_room* lobby = room_create_locked(LOBBY_NAME, "");
  if (lobby) server_log("INFO", "Default room 'lobby' initialized");
}

chat_room* join_or_create_room(const char* name, const char* password, client_slot* member) {
  if (!name || name[0] == '\0') return nullptr;
  if (!password) password = "";
  // Name and password are compared as they would be stored: a longer name
  // would never match its own cut entry and would make a second room of it.
  char wanted[NAME_SIZE];
  safe_strcpy(wanted, name, sizeof wanted);
  char key[ROOM_PASSWORD_SIZE];
  safe_strcpy(key, password, sizeof key);

  chat_room* room = nullptr;
  int created = 0;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    room = room_find_or_create_locked(wanted, key, member, &created);
    if (room && member) room_place_member_locked(room, member);
  }
  if (created) log_room_created(wanted, member ? member->username : "system");
  return room;
}

void add_client_to_room(chat_room* room, client_slot* slot) {
  if (!room || !slot) return;
  std::lock_guard<std::mutex> lock(clients_mutex);
  if (!room->in_use || room_has_member_locked(room, slot)) return;
  if (room->member_count >= MAX_CLIENTS) return;
  room->members[room->member_count++] = slot;
}

void remove_client_from_room(chat_room* room, client_slot* slot) {
  if (!room || !slot) return;
  char name[NAME_SIZE];
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    int index = room_member_index_locked(room, slot);
    if (index < 0) return;
    safe_strcpy(name, room->name, sizeof name);
    if (!room_remove_member_at_locked(room, index)) return;
  }
  log_room_removed(name);
}

void remove_client_from_all_rooms(client_slot* slot) {
  if (!slot) return;
  char removed[MAX_ROOMS][NAME_SIZE];
  int removed_count = 0;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    for (chat_room& room : global_rooms) {
      // A list never holds a slot twice through this registry, but the loop
      // does not rely on it.
      for (int index = room_member_index_locked(&room, slot); index >= 0;
           index = room_member_index_locked(&room, slot)) {
        char name[NAME_SIZE];
        safe_strcpy(name, room.name, sizeof name);
        if (room_remove_member_at_locked(&room, index)) {
          safe_strcpy(removed[removed_count++], name, NAME_SIZE);
          break;
        }
      }
    }
  }
  for (int r = 0; r < removed_count; ++r) log_room_removed(removed[r]);
}

chat_room* find_room(const char* name, const client_slot* slot, int* is_member) {
  std::lock_guard<std::mutex> lock(clients_mutex);
  chat_room* room = room_find_locked(name);
  if (is_member) *is_member = room_has_member_locked(room, slot);
  return room;
}

chat_room* room_find_locked(const char* name) {
  if (!name) return nullptr;
  for (chat_room& room : global_rooms) {
    if (room.in_use && strcmp(room.name, name) == 0) return &room;
  }
  return nullptr;
}

int room_has_member_locked(const chat_room* room, const client_slot* slot) {
  return room && slot && room_member_index_locked(room, slot) >= 0;
}

int room_remove_member_at_locked(chat_room* room, int index) {
  if (!room || index < 0 || index >= room->member_count) return 0;
  room_unlink_member_locked(room, index);
  if (room->member_count > 0 || strcmp(room->name, LOBBY_NAME) == 0) return 0;
  // Cleared in place, never moved: a pointer to this entry that someone
  // still holds finds it free (or holding another room) and not a member.
  memset(room, 0, sizeof *room);
  --active_room_count;
  return 1;
}
