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
  int in_use;                       // 0: a free entry, every other field cleared
};

// Rooms live in the entries whose in_use is set, anywhere in the table. A
// room other than lobby is removed when its last member leaves: its entry is
// cleared in place and may later hold another room, so a chat_room* kept
// past a release of clients_mutex may name another room by then. Every
// operation below that takes such a pointer therefore tests, under the lock,
// what it relies on (the entry in use, the slot a member).
extern chat_room global_rooms[MAX_ROOMS];  // entry 0 is lobby; guarded by clients_mutex
extern int active_room_count;              // entries in use; guarded by clients_mutex

// Registers lobby in the first free entry (entry 0) and logs it. Called once at
// start, before other threads exist; takes no lock.
void init_lobby_room();

// Returns the room called name (exact bytes), or a new room of that name
// (first 31 characters of name, first 63 of password, private when the
// password is not empty), or null: an empty name, an existing private room
// whose password differs, a full table (config.max_rooms rooms, lobby
// included, at most MAX_ROOMS), or a member that may not create rooms while
// config.allow_room_creation is 0 (no member, or is_admin 0). A null
// password counts as empty. When member is not null it is made a member of
// the room returned in the same hold of the lock, at the end of the list
// (moved there when it was one already), so the room cannot go away between
// the lookup and the join; its other memberships are left alone. Takes
// clients_mutex; logs "Room created ... by user %s" (the member's name, or
// "system") after releasing it.
chat_room* join_or_create_room(const char* name, const char* password, client_slot* member);

// Appends slot to the room's members unless it is one already, the list is
// full or the entry is free. Does nothing when room or slot is null. Takes
// clients_mutex.
void add_client_to_room(chat_room* room, client_slot* slot);

// Removes the first entry of slot from the room's members, the later ones
// keeping their order; removes the room when that empties it (never lobby)
// and logs "Room removed" after releasing the lock. Does nothing when room
// or slot is null or slot is not a member. Takes clients_mutex.
void remove_client_from_room(chat_room* room, client_slot* slot);

// Removes slot from the member list of every room, removing the rooms that
// it leaves empty as remove_client_from_room does. Takes clients_mutex.
void remove_client_from_all_rooms(client_slot* slot);

// The room called name (exact bytes), or null; *is_member (when not null)
// tells whether slot is one of its members, both read in one hold of the
// lock. The pointer may name another room once the lock is released (see
// above). Takes clients_mutex.
chat_room* find_room(const char* name, const client_slot* slot, int* is_member);

// The room called name (exact bytes) among the rooms in use, or null.
// The caller holds clients_mutex.
chat_room* room_find_locked(const char* name);

// 1 if slot is among the room's members, else 0. The caller holds clients_mutex.
int room_has_member_locked(const chat_room* room, const client_slot* slot);

// Removes the member at index (0..member_count-1), closing the gap in order,
// and removes the room when that empties it, unless it is lobby. Returns 1
// when the room was removed (its entry is then free), else 0; logs nothing.
// The caller holds clients_mutex.
int room_remove_member_at_locked(chat_room* room, int index);
