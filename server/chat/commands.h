// The session commands: "/join", "/rooms", "/who", "/msg", "/me", the reply
// to any other line that begins with "/", and the logged form of a line.
// Each handler runs on the session thread of slot, after the session's
// filters and rate limit, and must be called without clients_mutex held.
#pragma once

#include <cstddef>

#include "server.h"

// The text behind the command word of line (the first white-space-separated
// word) and the white space after it; the empty text when nothing follows.
// Null reads as empty.
const char* command_arguments(const char* line);

// Reads the two white-space-separated words of args into room (room_size
// bytes) and password (password_size bytes). White space before each word is
// skipped; a word longer than its field is cut to size-1 characters and its
// rest dropped, never spilling into the next word; a missing word is left
// empty; anything after the second word is ignored. Both fields are always
// terminated (when their size is not 0). Null args reads as empty. Returns 1.
int parse_join_arguments(const char* args, char* room, size_t room_size, char* password,
                         size_t password_size);

// Builds the "/rooms" reply into out: "Available Rooms:\n", then one
// "- name (Members: n)\n" line per room in table order. When the whole
// listing does not fit, it stops early enough that a last line
// "... and N more rooms\n" fits behind it, N counting the rooms left out
// (out_size must hold at least the header and that line). Returns N, 0 when
// every room is listed. Takes clients_mutex; the caller must not hold it.
int build_room_list(char* out, size_t out_size);

// Builds the "/who" reply for the room called room_name into out:
// "Members of %s (%d): " and the members' names in list order, separated by
// ", ", then "\n". When the names do not all fit, the list ends in
// "... and N more\n" instead, N counting the names left out (out_size must
// hold the header and that tail; 1024 does). A missing room lists no one.
// Returns N. Takes clients_mutex; the caller must not hold it.
int build_member_list(const char* room_name, char* out, size_t out_size);

// Writes line as the log shows it into out (out_size bytes, always
// terminated, cut to out_size-1): secrets are masked, so "/join room pass"
// is logged as "/join room ***" and "/msg name text" as "/msg name ***".
// Every other line is copied as it is. Returns the length written.
size_t command_log_form(const char* line, char* out, size_t out_size);

// "/join room [password]": moves slot to the room (found, or created with
// the password), telling the old room's other members "%s left the room" and
// the new room's "%s joined the room", and replies "You joined room: %s\n";
// the join-failure reply when the room is private with another password or
// cannot be made, the usage reply when no room is named.
void command_join(client_slot* slot, const char* line);

// "/rooms": sends the room list.
void command_rooms(client_slot* slot);

// "/who": sends the member list of the user's current room.
void command_who(client_slot* slot);

// "/msg name text": the private message to every session of name; the
// usage reply when the name or the text is missing.
void command_msg(client_slot* slot, const char* line);

// "/me text": the action line to the other members of the current room
// (nothing when that room does not exist); the usage reply without text.
void command_me(client_slot* slot, const char* line);

// Any other line that begins with "/": the unknown-command reply naming its
// first word (cut to 63 characters) and listing the commands.
void command_unknown(client_slot* slot, const char* line);
