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

// Registers lobby as entry 0. Called once at start, before other threads exist.
void init_lobby_room();
