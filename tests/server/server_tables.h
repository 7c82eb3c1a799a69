// Puts the server's global tables back as they are at process start.
#pragma once

#include <cstring>

#include "config/config.h"
#include "chat/rooms.h"
#include "server.h"

// Empties the room and slot tables, restores the default settings and
// registers lobby again, as a freshly started server has them.
inline void reset_server_tables() {
  memset(global_rooms, 0, sizeof global_rooms);
  active_room_count = 0;
  memset(clients, 0, sizeof clients);
  config_set_defaults();
  init_lobby_room();
}
