// Server settings: the record config, filled once from server.conf at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t MAX_BANNED_WORDS = 50;
constexpr size_t MAX_ADMINS = 32;
constexpr size_t MAX_RESERVED_NAMES = 64;
constexpr size_t LIST_ENTRY_LENGTH = 31;   // characters of one entry of a list
constexpr size_t NODE_NAME_LENGTH = 64;    // characters of node_name, as of a host name

// The least severe level of log record that is written.
enum class log_severity { debug, info, warn, error };

// Where accounts (and what else is stored) live.
enum class store_kind { sqlite, postgresql };

struct server_config {
  int port = 0;                       // listening port, 1..65535
  std::string default_room;           // named in the greeting; at most 31 characters
  int max_clients = 0;                // 1..100000 users admitted at once
  bool allow_room_creation = false;   // false: only administrators create rooms
  std::vector<std::string> banned_words;  // at most MAX_BANNED_WORDS, none empty
  std::string motd;                   // message of the day, at most 255 characters; empty for none
  std::vector<std::string> admins;    // user names that get is_admin at admission
  int max_message_length = 0;         // 16..1024 bytes per received chat line
  int max_rooms = 0;                  // 1..100000 rooms, lobby included
  int max_send_queue = 0;             // 65536..67108864 bytes queued for one connection
  int max_sessions_per_user = 0;      // 1..100000 sessions of one account at once
  std::string bind_address;           // numeric IPv4 or IPv6 address to listen on, as
                                      // written: the listening socket refuses a bad one

  int threads = 0;                    // 1..64 event loops
  int auth_threads = 0;               // 1..64 threads for crypt and the store
  log_severity log_level = log_severity::debug;  // records below it are not written
  int socket_send_buffer = 0;         // 16384..4194304 bytes, SO_SNDBUF of each connection
  std::int64_t max_send_queue_total = 0;  // 16 MiB..64 GiB queued for all connections together

  std::string tls_cert;               // certificate chain file (PEM); empty: no TLS
  std::string tls_key;                // its private key file (PEM)
  bool require_tls = false;           // true: plain-text connections are refused

  int lines_per_minute_per_address = 0;  // 1..100000 received lines
  int max_sessions_per_address = 0;   // 1..100000 logged-in sessions from one address
  int max_pending_per_address = 0;    // 1..10000 connections not yet logged in
  int max_rooms_per_user = 0;         // 1..100000 rooms one user may create
  int registrations_per_hour = 0;     // 1..100000 new accounts from one address
  std::vector<std::string> reserved_names;  // names nobody may register, any letter case
  bool log_addresses = false;         // true: log records name the peer's address

  int history_lines = 0;              // 0..500 lines of a room replayed on joining
  int history_days = 0;               // 0..36500 days a line is kept; 0: for ever

  std::string cluster_url;            // empty: a single node; else nats://HOST:PORT[,...]
  std::string cluster_credentials;    // credentials file for the cluster bus; may be empty
  std::string node_name;              // this node among the others; default the host name
  store_kind store = store_kind::sqlite;
  std::string postgresql_url;         // libpq connection string, without a password

  bool operator==(const server_config&) const = default;
};

extern server_config config;  // written only before other threads exist

constexpr size_t CONFIG_WARNING_SIZE = 512;  // one complaint about a line, NUL included

// Sets the defaults, then applies server.conf from the working directory if
// it can be opened, line by line whatever a line's length, and logs one WARN
// line for each line it cannot apply as written, then what it loaded (or the
// missing-file warning). Main thread, before other threads exist.
void parse_config();

// Sets every field of config to its default: threads from the CPUs this
// process may run on (at most 16), node_name from the host name.
void config_set_defaults();

// Applies one line of server.conf, numbered line_number from 1, of any
// length, with or without its line end; the line is changed in place.
// Comments and blank lines change nothing. Returns true when the line was
// applied as written or holds nothing to apply. Returns false when it was
// not applied, or only in part: the setting then keeps the value it had, or
// takes the nearest bound of its range or the part of a text that fits, and
// warning (warning_size bytes; may be null) holds one line that names the
// line number, the key and the value used instead.
bool config_apply_line(char* line, int line_number, char* warning, size_t warning_size);

// Checks the settings that only make sense together, after parse_config.
// Returns true when the server may start; else false with *error (may be
// null) set to one line that says what is wrong, which the caller logs as
// ERROR before it ends with status 1.
bool config_check_start(std::string* error);

// Removes leading and trailing C-locale white space in place; null is ignored.
void trim(char* text);

// True if any banned word occurs in text, ASCII letters compared without
// case and other bytes exactly. False for null. Any thread, after start.
bool is_word_banned(const char* text);

// True if name is in the admins list, compared exactly. Any thread.
bool is_admin_name(const char* name);

// True if name is in reserved_names, ASCII letters compared without case.
// Any thread.
bool is_reserved_name(const char* name);
