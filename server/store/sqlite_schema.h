// The chat store's tables in chat.db, and the upgrade in place of a
// database made before rooms, history and offline messages were stored.
#pragma once

#include <sqlite3.h>

// Brings db's schema up to what the chat store needs, in one transaction:
// creates `rooms` and `messages` as the account store does when they are
// missing, adds the columns they lack (rooms: name_key, owner, topic,
// created; messages: room_key, kind), adds the lobby row as the account
// store seeds it when no row has that name, fills the keys of existing rows,
// creates the indexes and the tables room_operators, room_bans and
// offline_messages. Rows that exist (the lobby row among them) stay; the
// users table is never touched. Safe to run on every start. Returns false
// after logging the failure; nothing is changed then.
// Needs the connection to itself (no other thread using it).
bool sqlite_schema_upgrade(sqlite3* db);

// Registers the SQL function chat_room_key(name), the same folding as
// room_key(), on this connection. It is used only in statements, never in
// the schema, so other programs can still read and check the file.
bool sqlite_register_room_key(sqlite3* db);
