// Server settings: the record config, filled once from server.conf at start.
#pragma once

#include <cstddef>

constexpr int MAX_BANNED_WORDS = 50;
constexpr int MAX_ADMINS = 32;

struct server_config {
  int port;                    // listening port, 1..65535
  char default_room[32];       // named in the greeting
  int max_clients;             // 1..500 users admitted at once
  int allow_room_creation;     // 0: only administrators create rooms
  char banned_words[MAX_BANNED_WORDS][32];
  int banned_word_count;       // entries of banned_words in use
  char motd[256];              // message of the day; empty for none
  char admins[MAX_ADMINS][32]; // user names that get is_admin at admission
  int admin_count;             // entries of admins in use
  int max_message_length;      // 16..1024 bytes per received chat line
  int max_rooms;               // 1..100 rooms, lobby included
  int max_send_queue;          // 65536..67108864 bytes queued for one member
  int max_sessions_per_user;   // 1..500 sessions of one account at once
  int threads;                 // event-loop threads, 1..64
  int auth_threads;            // account pool threads, 1..64
  int socket_send_buffer;      // SO_SNDBUF asked for a session socket
  char bind_address[64];       // numeric IPv4 or IPv6 address to listen on, as
                               // written: the listening socket refuses a bad one
};

extern server_config config;  // written only before other threads exist

constexpr size_t CONFIG_WARNING_SIZE = 512;  // one complaint about a line, NUL included

// Sets the defaults, then applies server.conf from the working directory if
// it can be opened, line by line whatever a line's length, and logs one WARN
// line for each line it cannot apply as written, then what it loaded (or the
// missing-file warning).
void parse_config();

// Sets every field of config to its default.
void config_set_defaults();

// Applies one line of server.conf, numbered line_number from 1, of any
// length, with or without its line end; the line is changed in place.
// Comments and blank lines change nothing. Returns 1 when the line was
// applied as written or holds nothing to apply. Returns 0 when it was not
// applied, or only in part: the setting then keeps the value it had, or
// takes the nearest bound of its range or the part of a text that fits, and
// warning (warning_size bytes; may be null) holds one line that names the
// line number, the key and the value used instead.
int config_apply_line(char* line, int line_number, char* warning, size_t warning_size);

// Removes leading and trailing C-locale white space in place; null is ignored.
void trim(char* text);

// 1 if any banned word occurs in text, ASCII letters compared without case
// and other bytes exactly. 0 for null. Entries are never empty.
int is_word_banned(const char* text);

// 1 if name is in the admins list, compared exactly.
int is_admin_name(const char* name);
