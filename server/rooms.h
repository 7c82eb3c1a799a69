// The room registry: the fixed table global_rooms and its member lists.
#pragma once

#include "server.h"

struct chat_room {
  char name[NAME_SIZE];             // compared byte for byte
  char description[256];            // always empty
  client_slot* members[MAX_CLIENTS];  // in the order they joined
  int member_count;                 // valid entries of members
  int is_private;                   // created with a non-empty password
  char password[ROOM_PASSWORD_SIZE];  // empty for a public room
};

extern chat_room global_rooms[MAX_ROOMS];  // entry 0 is lobby
extern int active_room_count;              // entries in use; guarded by clients_mutex

// Registers lobby as the next entry (entry 0) and logs it. Called once at
// start, before other threads exist; takes no lock.
void init_lobby_room();

// Returns the room called name (exact bytes), or a new room of that name
// (first 31 characters of name, first 63 of password, private when the
// password is not empty), or null: an existing private room whose password
// differs, a full table (config.max_rooms rooms, lobby included, at most
// MAX_ROOMS), or a requester that may not create rooms while
// config.allow_room_creation is 0 (no requester, or is_admin 0). A null
// password counts as empty; requester may be null. Never adds the requester
// as a member. Takes clients_mutex; logs "Room created" after releasing it.
chat_room* find_or_create_room(const char* name, const char* password, client_slot* requester);

// Appends slot to the room's members unless it is one already or the list is
// full. Does nothing when room or slot is null. Takes clients_mutex.
void add_client_to_room(chat_room* room, client_slot* slot);

// Removes the first entry of slot from the room's members, the later ones
// keeping their order. Does nothing when room or slot is null or slot is
// not a member. Takes clients_mutex.
void remove_client_from_room(chat_room* room, client_slot* slot);

// Removes slot from the member list of every room. Takes clients_mutex.
void remove_client_from_all_rooms(client_slot* slot);

// The room called name (exact bytes) among the rooms in use, or null.
// The caller holds clients_mutex.
chat_room* room_find_locked(const char* name);

// 1 if slot is among the room's members, else 0. The caller holds clients_mutex.
int room_has_member_locked(const chat_room* room, const client_slot* slot);

// Removes the member at index (0..member_count-1), closing the gap in order.
// The caller holds clients_mutex.
void room_remove_member_at_locked(chat_room* room, int index);
