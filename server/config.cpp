// Server settings: the defaults, the reading of server.conf, and the tests
// that other parts make against the settings (banned words, administrators).
#include "config.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "server.h"

server_config config;  // the one settings record; written only at start

namespace {

constexpr size_t CONFIG_LINE_SIZE = 512;   // one read: 511 characters and NUL
constexpr size_t MAX_KEY_LENGTH = 127;     // longer keys make the line malformed
constexpr size_t MAX_VALUE_LENGTH = 383;   // the rest of a longer value is dropped
constexpr size_t CONFIG_REPORT_SIZE = 256; // the "Config loaded" line
constexpr size_t LIST_ENTRY_SIZE = 32;     // banned words and admin names

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int ascii_equal_nocase(const char* a, const char* b) {
  while (*a && *b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return 0;
    ++a;
    ++b;
  }
  return *a == *b;
}

// Reads a number the way atoi does, but a value beyond the int range ends at
// INT_MAX or INT_MIN instead of being undefined, so bounded keys stay bounded.
int parse_int_saturating(const char* text) {
  while (is_c_space(*text)) ++text;
  int negative = 0;
  if (*text == '+' || *text == '-') {
    negative = (*text == '-');
    ++text;
  }
  long long magnitude = 0;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  while (*text >= '0' && *text <= '9') {
    if (magnitude < limit) magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) magnitude = limit;
    ++text;
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

int clamp_int(int value, int low, int high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// Replaces a whole list with the pieces of value. A run of commas is one
// separator and yields no piece; a piece of white space alone is kept as an
// empty entry, because the list is written by hand and such an entry is
// what the file says.
void set_list(char entries[][LIST_ENTRY_SIZE], int* count, int limit, char* value) {
  *count = 0;
  char* cursor = value;
  while (*count < limit) {
    while (*cursor == ',') ++cursor;
    if (*cursor == '\0') break;
    char* piece = cursor;
    while (*cursor != '\0' && *cursor != ',') ++cursor;
    const int more = (*cursor == ',');
    *cursor = '\0';
    trim(piece);
    safe_strcpy(entries[*count], piece, LIST_ENTRY_SIZE);
    ++*count;
    if (!more) break;
    ++cursor;
  }
}

// Applies one trimmed key and value; unknown keys are ignored.
void apply_setting(const char* key, char* value) {
  if (ascii_equal_nocase(key, "port")) {
    config.port = parse_int_saturating(value);
  } else if (ascii_equal_nocase(key, "default_room")) {
    safe_strcpy(config.default_room, value, sizeof config.default_room);
  } else if (ascii_equal_nocase(key, "max_clients")) {
    config.max_clients = clamp_int(parse_int_saturating(value), 1, 500);
  } else if (ascii_equal_nocase(key, "allow_room_creation")) {
    config.allow_room_creation = ascii_equal_nocase(value, "true") || strcmp(value, "1") == 0;
  } else if (ascii_equal_nocase(key, "banned_words")) {
    set_list(config.banned_words, &config.banned_word_count, MAX_BANNED_WORDS, value);
  } else if (ascii_equal_nocase(key, "motd")) {
    safe_strcpy(config.motd, value, sizeof config.motd);
  } else if (ascii_equal_nocase(key, "admins")) {
    set_list(config.admins, &config.admin_count, MAX_ADMINS, value);
  } else if (ascii_equal_nocase(key, "max_message_length")) {
    config.max_message_length = clamp_int(parse_int_saturating(value), 16, 1024);
  } else if (ascii_equal_nocase(key, "max_rooms")) {
    config.max_rooms = clamp_int(parse_int_saturating(value), 1, 100);
  } else if (ascii_equal_nocase(key, "max_send_queue")) {
    config.max_send_queue = clamp_int(parse_int_saturating(value), 65536, 67108864);
  } else if (ascii_equal_nocase(key, "max_sessions_per_user")) {
    config.max_sessions_per_user = clamp_int(parse_int_saturating(value), 1, 500);
  } else if (ascii_equal_nocase(key, "bind_address")) {
    safe_strcpy(config.bind_address, value, sizeof config.bind_address);
  }
}

// 1 if needle occurs in haystack, ASCII letters compared without case and
// every other byte exactly. An empty needle occurs everywhere.
int contains_nocase(const char* haystack, const char* needle) {
  for (const char* start = haystack;; ++start) {
    const char* h = start;
    const char* n = needle;
    while (*n && *h && ascii_lower(*h) == ascii_lower(*n)) {
      ++h;
      ++n;
    }
    if (*n == '\0') return 1;
    if (*start == '\0') return 0;
  }
}

}  // namespace

void config_set_defaults() {
  memset(&config, 0, sizeof config);
  config.port = 8888;
  safe_strcpy(config.default_room, "lobby", sizeof config.default_room);
  config.max_clients = 500;
  config.allow_room_creation = 1;
  config.banned_word_count = 0;
  config.motd[0] = '\0';
  config.admin_count = 0;
  config.max_message_length = 1024;
  config.max_rooms = 100;
  config.max_send_queue = 1048576;
  config.max_sessions_per_user = 4;
  safe_strcpy(config.bind_address, "0.0.0.0", sizeof config.bind_address);
}

void config_apply_line(char* line) {
  if (!line) return;
  trim(line);
  if (line[0] == '\0' || line[0] == '#' || line[0] == ';') return;

  char* equals = strchr(line, '=');
  if (!equals) return;
  const size_t key_length = static_cast<size_t>(equals - line);
  if (key_length < 1 || key_length > MAX_KEY_LENGTH) return;
  char* value = equals + 1;
  if (value[0] == '\0') return;

  *equals = '\0';
  if (strlen(value) > MAX_VALUE_LENGTH) value[MAX_VALUE_LENGTH] = '\0';
  trim(line);
  trim(value);
  apply_setting(line, value);
}

void parse_config() {
  config_set_defaults();

  FILE* file = fopen("server.conf", "r");
  if (!file) {
    server_log("WARN", "No config file found. Using defaults.");
    return;
  }
  // A line longer than the buffer arrives in pieces, each handled as a line
  // of its own; a read error ends the file like its end would.
  char line[CONFIG_LINE_SIZE];
  while (fgets(line, sizeof line, file)) config_apply_line(line);
  fclose(file);

  char report[CONFIG_REPORT_SIZE];
  snprintf(report, sizeof report,
           "Config loaded: port=%d default_room=%s max_clients=%d max_message_length=%d",
           config.port, config.default_room, config.max_clients, config.max_message_length);
  server_log("INFO", report);
}

void trim(char* text) {
  if (!text) return;
  size_t lead = 0;
  while (text[lead] != '\0' && is_c_space(text[lead])) ++lead;
  size_t length = strlen(text + lead);
  if (lead > 0) memmove(text, text + lead, length + 1);
  while (length > 0 && is_c_space(text[length - 1])) text[--length] = '\0';
}

int is_word_banned(const char* text) {
  if (!text) return 0;
  for (int i = 0; i < config.banned_word_count; ++i) {
    if (contains_nocase(text, config.banned_words[i])) return 1;
  }
  return 0;
}

int is_admin_name(const char* name) {
  if (!name) return 0;
  for (int i = 0; i < config.admin_count; ++i) {
    if (strcmp(config.admins[i], name) == 0) return 1;
  }
  return 0;
}
