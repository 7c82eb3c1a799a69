// Room broadcast: delivery of chat lines to the other members of a room.
#pragma once

#include "chat/rooms.h"

// Formats "[room] sender: text\n" (CHAT_LINE_SIZE holds the longest) and
// appends it to the send queue of every other live member of the room, once
// per slot, in list order; the members' writers send it. Does nothing when
// room, text or sender is null. Queues and logs nothing unless the sender is
// a live member of the room (tested, and the line formatted, under the lock,
// so a room entry reused meanwhile is never mistaken for the sender's room).
// A recipient whose queue refuses the line (its connection failed, or it
// would pass max_send_queue) is removed from the room and marked gone; its
// writer shuts the connection down, so that its own session ends and closes
// it. Logs the line at MESSAGE after the appends. Takes clients_mutex for the
// appends (one order for every member of the room), so the caller must not
// hold it; makes no system call per member while it holds it.
void broadcast_room_message(chat_room* room, const char* text, client_slot* sender);

// broadcast_room_message of the presence text format (one %s, the
// sender's name), e.g. "%s joined the room". Takes clients_mutex.
void broadcast_presence(chat_room* room, const char* format, client_slot* sender);

// As broadcast_room_message, for "/me": the line is "[room] * sender text\n".
void broadcast_room_action(chat_room* room, const char* text, client_slot* sender);

// Delivers the chat line "[room] sender: text" of a session that ends to the
// other live members of the room named by sender->current_room: when the
// sender is a member there, and also when it is gone (a delivery that found
// its connection dead has dropped it from that room already). Nothing when
// no such room exists. Logs the line at MESSAGE. Takes clients_mutex.
void broadcast_farewell(client_slot* sender, const char* text);

// Queues "[PM from sender]: text\n" for every live session of the user
// called target (exact bytes) and then, once, "[PM to target]: text\n" for
// the sender; with no such session the sender gets "User '%s' not found or
// offline.\n". Each line is cut to CHAT_LINE_SIZE-1 characters. Does nothing when sender
// is null. Takes clients_mutex; the caller must not hold it.
void send_private_message(client_slot* sender, const char* target, const char* text);
