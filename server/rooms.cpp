// The room registry: owns global_rooms and active_room_count, room creation
// and every change of a member list.
#include "rooms.h"

#include <cstdio>
#include <cstring>

#include "config.h"
#include "log.h"

chat_room global_rooms[MAX_ROOMS];  // rooms in use are entries 0..active_room_count-1
int active_room_count = 0;          // raised once per room, never lowered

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

// Fills the next free entry and only then counts it, so that the entry is
// complete before anything can see it. The caller holds clients_mutex.
chat_room* room_create_locked(const char* name, const char* password) {
  chat_room* room = &global_rooms[active_room_count];
  memset(room, 0, sizeof *room);
  safe_strcpy(room->name, name, sizeof room->name);
  safe_strcpy(room->password, password, sizeof room->password);
  room->is_private = password[0] != '\0';
  ++active_room_count;
  return room;
}

int room_member_index_locked(const chat_room* room, const client_slot* slot) {
  for (int i = 0; i < room->member_count; ++i) {
    if (room->members[i] == slot) return i;
  }
  return -1;
}

}  // namespace

void init_lobby_room() {
  chat_room* lobby = &global_rooms[active_room_count];
  memset(lobby, 0, sizeof *lobby);
  safe_strcpy(lobby->name, LOBBY_NAME, sizeof lobby->name);
  ++active_room_count;
  server_log("INFO", "Default room 'lobby' initialized");
}

chat_room* find_or_create_room(const char* name, const char* password, client_slot* requester) {
  if (!name) return nullptr;
  if (!password) password = "";
  // Name and password are compared as they would be stored: a longer name
  // would never match its own cut entry and would make a second room of it.
  char wanted[NAME_SIZE];
  safe_strcpy(wanted, name, sizeof wanted);
  char key[ROOM_PASSWORD_SIZE];
  safe_strcpy(key, password, sizeof key);

  chat_room* room = nullptr;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    chat_room* existing = room_find_locked(wanted);
    if (existing) {
      // A public room is entered with any password; a private one only with its own.
      if (existing->is_private && strcmp(existing->password, key) != 0) return nullptr;
      return existing;
    }
    if (active_room_count >= room_limit()) return nullptr;
    if (!may_create_room(requester)) return nullptr;
    room = room_create_locked(wanted, key);
  }

  char message[ROOM_LOG_SIZE];
  snprintf(message, sizeof message, "Room created: %s by user %s", wanted,
           requester ? requester->username : "system");
  server_log("ROOM", message);
  return room;
}

void add_client_to_room(chat_room* room, client_slot* slot) {
  if (!room || !slot) return;
  std::lock_guard<std::mutex> lock(clients_mutex);
  if (room_has_member_locked(room, slot)) return;
  if (room->member_count >= MAX_CLIENTS) return;
  room->members[room->member_count++] = slot;
}

void remove_client_from_room(chat_room* room, client_slot* slot) {
  if (!room || !slot) return;
  std::lock_guard<std::mutex> lock(clients_mutex);
  int index = room_member_index_locked(room, slot);
  if (index >= 0) room_remove_member_at_locked(room, index);
}

void remove_client_from_all_rooms(client_slot* slot) {
  if (!slot) return;
  std::lock_guard<std::mutex> lock(clients_mutex);
  for (int r = 0; r < active_room_count; ++r) {
    chat_room* room = &global_rooms[r];
    // A list never holds a slot twice through this registry, but the loop
    // does not rely on it.
    for (int index = room_member_index_locked(room, slot); index >= 0;
         index = room_member_index_locked(room, slot)) {
      room_remove_member_at_locked(room, index);
    }
  }
}

chat_room* room_find_locked(const char* name) {
  if (!name) return nullptr;
  for (int r = 0; r < active_room_count; ++r) {
    if (strcmp(global_rooms[r].name, name) == 0) return &global_rooms[r];
  }
  return nullptr;
}

int room_has_member_locked(const chat_room* room, const client_slot* slot) {
  return room && slot && room_member_index_locked(room, slot) >= 0;
}

void room_remove_member_at_locked(chat_room* room, int index) {
  if (!room || index < 0 || index >= room->member_count) return;
  memmove(&room->members[index], &room->members[index + 1],
          sizeof room->members[0] * static_cast<size_t>(room->member_count - index - 1));
  --room->member_count;
  room->members[room->member_count] = nullptr;
}
