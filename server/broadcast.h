// Room broadcast: delivery of chat lines to the other members of a room.
#pragma once

#include "rooms.h"

// Formats "[room] sender: text" into 1024 bytes (cut after 1023 characters)
// and sends it, one send with MSG_NOSIGNAL each, to every other live member
// of the room, once per slot, in list order. Does nothing when room or sender
// is null, or when text begins with "/". Sends and logs nothing unless the
// sender is a live member of the room. A recipient whose send fails (also
// when its send time-out set at admission expires) is removed from the
// room, marked gone and its socket shut down, so that its own session ends;
// the descriptor stays open for that session to close. Logs the line at
// MESSAGE after the delivery. Takes clients_mutex for the whole delivery, so
// the caller must not hold it.
void broadcast_room_message(chat_room* room, const char* text, client_slot* sender);

// Sends "[PM from sender]: text" to the first live user called target
// (exact bytes) and "[PM to target]: text" back to the sender, or tells the
// sender "User '%s' not found or offline.\n". Does nothing when sender is
// null. Takes clients_mutex; the caller must not hold it.
void send_private_message(client_slot* sender, const char* target, const char* text);
