// Server settings: the record config, filled once from server.conf at start.
#pragma once

constexpr int MAX_BANNED_WORDS = 50;
constexpr int MAX_ADMINS = 32;

struct server_config {
  int port;                    // listening port, low 16 bits used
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
  char bind_address[64];       // numeric IPv4 or IPv6 address to listen on
};

extern server_config config;  // written only before other threads exist

// Sets the defaults, then applies server.conf from the working directory if
// it can be opened, and logs what it loaded (or the missing-file warning).
void parse_config();

// Sets every field of config to its default.
void config_set_defaults();

// Applies one line as read from server.conf (at most 511 characters, line
// end included); comments, blank and malformed lines change nothing. The
// line is changed in place.
void config_apply_line(char* line);

// Removes leading and trailing C-locale white space in place; null is ignored.
void trim(char* text);

// 1 if any banned word occurs in text, ASCII letters compared without case
// and other bytes exactly; an empty entry occurs in every text. 0 for null.
int is_word_banned(const char* text);

// 1 if name is in the admins list, compared exactly.
int is_admin_name(const char* name);
