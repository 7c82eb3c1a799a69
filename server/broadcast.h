// Room broadcast: delivery of chat lines to the other members of a room.
#pragma once

#include "rooms.h"

// Formats "[room] sender: text\n" (CHAT_LINE_SIZE holds the longest) and
// appends it to the send queue of every other live member of the room, once
// per slot, in list order; the members' writers send it. Does nothing when
// room or sender is null, or when text begins with "/". Queues and logs
// nothing unless the sender is a live member of the room. A recipient whose
// queue refuses the line (its connection failed, or it would pass
// max_send_queue) is removed from the room and marked gone; its writer shuts
// the connection down, so that its own session ends and closes it. Logs the
// line at MESSAGE after the appends. Takes clients_mutex for the appends
// (one order for every member of the room), so the caller must not hold it;
// makes no system call while it holds it.
void broadcast_room_message(chat_room* room, const char* text, client_slot* sender);

// Sends "[PM from sender]: text" to the first live user called target
// (exact bytes) and "[PM to target]: text" back to the sender, or tells the
// sender "User '%s' not found or offline.\n". Does nothing when sender is
// null. Takes clients_mutex; the caller must not hold it.
void send_private_message(client_slot* sender, const char* target, const char* text);
