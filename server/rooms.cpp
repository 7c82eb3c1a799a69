// Placeholder until the room registry lands: lobby alone.
#include "rooms.h"

#include "log.h"

chat_room global_rooms[MAX_ROOMS];
int active_room_count = 0;

void init_lobby_room() {
  chat_room* lobby = &global_rooms[active_room_count++];
  safe_strcpy(lobby->name, LOBBY_NAME, sizeof lobby->name);
  server_log("INFO", "Default room 'lobby' initialized");
}
