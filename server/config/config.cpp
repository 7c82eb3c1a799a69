// Server settings: the defaults, the checks and application of server.conf
// lines, the reading of the file, and the tests that other parts make
// against the settings (banned words, administrators).
#include "config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/protocol.h"
#include "log/log.h"
#include "server.h"

server_config config;  // the one settings record; written only at start

namespace {

// One read of a line: 4095 characters and NUL, far more than the longest
// setting needs (50 list entries of 31 characters); the rest is dropped.
constexpr size_t CONFIG_LINE_SIZE = 4096;
constexpr size_t CONFIG_REPORT_SIZE = 256;  // the "Config loaded" line
constexpr size_t LIST_ENTRY_SIZE = 32;      // banned words and admin names
constexpr size_t QUOTE_LENGTH = 40;         // characters of a value that a warning shows

// Where the complaint about the line being applied goes.
struct line_report {
  int line_number;
  char* text;  // may be null
  size_t size;
};

// Writes "server.conf line N: " and the complaint into the report. Returns 0,
// the result of a line that is not applied as written.
__attribute__((format(printf, 2, 3))) int complain(const line_report* report, const char* format, ...) {
  if (!report->text || report->size == 0) return 0;
  int used = snprintf(report->text, report->size, "server.conf line %d: ", report->line_number);
  if (used < 0 || static_cast<size_t>(used) >= report->size) return 0;
  va_list args;
  va_start(args, format);
  vsnprintf(report->text + used, report->size - static_cast<size_t>(used), format, args);
  va_end(args);
  return 0;
}

// A text as a warning shows it: its first QUOTE_LENGTH characters, and "..."
// when there are more, so one line of the file gives one readable log line.
struct quoted {
  char text[QUOTE_LENGTH + 4];
};

quoted quote(const char* text) {
  quoted out {};
  const size_t length = strnlen(text, QUOTE_LENGTH + 1);
  if (length <= QUOTE_LENGTH) {
    memcpy(out.text, text, length + 1);
  } else {
    memcpy(out.text, text, QUOTE_LENGTH);
    memcpy(out.text + QUOTE_LENGTH, "...", 4);
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int ascii_equal_nocase(const char* a, const char* b) {
  while (*a && *b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return 0;
    ++a;
    ++b;
  }
  return *a == *b;
}

// 1 with *result when text is an optional sign and decimal digits and nothing
// else ("9000abc", "1e3" and "" are not numbers). A number beyond the int
// range ends at INT_MAX or INT_MIN, so that it still reads as out of range.
int parse_decimal(const char* text, int* result) {
  const int negative = (*text == '-');
  if (*text == '+' || *text == '-') ++text;
  if (*text == '\0') return 0;
  long long magnitude = 0;
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) magnitude = limit;
  }
  *result = static_cast<int>(negative ? -magnitude : magnitude);
  return 1;
}

// A key whose value is a decimal number within bounds.
struct number_setting {
  const char* key;
  int server_config::*field;
  int low;
  int high;
  int clamps;  // 1: a number out of range takes the nearest bound; 0: the value stays
};

// A port out of range is a typing mistake more likely than a wish for
// port 1 or 65535, so it keeps the value it had (the default 8888). For the
// limits the nearest bound is what was meant: 0 clients means as few as can
// be, a million means as many as can be.
const number_setting number_settings[] = {
    {"port", &server_config::port, 1, 65535, 0},
    {"max_clients", &server_config::max_clients, 1, MAX_CLIENTS, 1},
    {"max_message_length", &server_config::max_message_length, 16, 1024, 1},
    {"max_rooms", &server_config::max_rooms, 1, MAX_ROOMS, 1},
    {"max_send_queue", &server_config::max_send_queue, 65536, 67108864, 1},
    {"max_sessions_per_user", &server_config::max_sessions_per_user, 1, MAX_CLIENTS, 1},
};

int apply_number(const number_setting& setting, const char* value, const line_report* report) {
  int& field = config.*setting.field;
  int number = 0;
  if (!parse_decimal(value, &number)) {
    return complain(report, "%s: '%s' is not a number; using %d", setting.key, quote(value).text, field);
  }
  if (number >= setting.low && number <= setting.high) {
    field = number;
    return 1;
  }
  if (setting.clamps) field = number < setting.low ? setting.low : setting.high;
  return complain(report, "%s: '%s' is outside %d..%d; using %d", setting.key, quote(value).text,
                  setting.low, setting.high, field);
}

// The words of an on-off key, letters in any case.
struct flag_word {
  const char* word;
  int value;
};
const flag_word flag_words[] = {{"true", 1}, {"yes", 1}, {"on", 1},  {"1", 1},
                                {"false", 0}, {"no", 0},  {"off", 0}, {"0", 0}};

// Anything but a flag word keeps the value, so that a typing mistake shows.
int apply_flag(const char* key, int* field, const char* value, const line_report* report) {
  for (const flag_word& flag : flag_words) {
    if (ascii_equal_nocase(value, flag.word)) {
      *field = flag.value;
      return 1;
    }
  }
  return complain(report, "%s: '%s' is not true or false; using %s", key, quote(value).text,
                  *field ? "true" : "false");
}

int apply_text(const char* key, char* field, size_t size, const char* value, const line_report* report) {
  if (value[0] == '\0') return complain(report, "%s has no value; using '%s'", key, quote(field).text);
  safe_strcpy(field, value, size);
  if (strlen(value) < size) return 1;
  return complain(report, "%s: '%s' is longer than %zu characters; using its first %zu", key,
                  quote(value).text, size - 1, size - 1);
}

int is_numeric_address(const char* text) {
  in6_addr scratch {};
  return inet_pton(AF_INET, text, &scratch) == 1 || inet_pton(AF_INET6, text, &scratch) == 1;
}

// A bad address is kept as written, and the listening socket then refuses
// to start: listening on every address instead of the one meant (a host
// name such as localhost, say) would open the server to networks that the
// operator wanted to keep out.
int apply_address(const char* value, const line_report* report) {
  if (value[0] == '\0') return complain(report, "bind_address has no value; using %s", config.bind_address);
  safe_strcpy(config.bind_address, value, sizeof config.bind_address);
  if (is_numeric_address(value)) return 1;
  return complain(report, "bind_address: '%s' is not a numeric IPv4 or IPv6 address; the server will not start",
                  quote(value).text);
}

// Replaces a whole list with the pieces of value between commas, each
// trimmed. Empty pieces are skipped ("a, ,b" holds a and b): an empty entry
// would match everything. A value of "," alone empties the list.
int apply_list(const char* key, char entries[][LIST_ENTRY_SIZE], int* count, int limit, char* value,
               const line_report* report) {
  if (value[0] == '\0') return complain(report, "%s has no value; keeping its %d entries", key, *count);
  *count = 0;
  int clean = 1;  // only the first complaint of a line is reported
  for (char* cursor = value;;) {
    char* piece = cursor;
    while (*cursor != '\0' && *cursor != ',') ++cursor;
    const int more = (*cursor == ',');
    *cursor = '\0';
    trim(piece);
    if (piece[0] != '\0' && *count == limit) {
      if (clean) clean = complain(report, "%s: more than %d entries; using the first %d", key, limit, limit);
      break;
    }
    if (piece[0] != '\0') {
      safe_strcpy(entries[(*count)++], piece, LIST_ENTRY_SIZE);
      if (clean && strlen(piece) >= LIST_ENTRY_SIZE) {
        clean = complain(report, "%s: entry '%s' is longer than %zu characters; using its first %zu", key,
                         quote(piece).text, LIST_ENTRY_SIZE - 1, LIST_ENTRY_SIZE - 1);
      }
    }
    if (!more) break;
    ++cursor;
  }
  return clean;
}

// Applies one trimmed key and value.
int apply_setting(const char* key, char* value, const line_report* report) {
  for (const number_setting& setting : number_settings) {
    if (ascii_equal_nocase(key, setting.key)) return apply_number(setting, value, report);
  }
  if (ascii_equal_nocase(key, "default_room")) {
    return apply_text("default_room", config.default_room, sizeof config.default_room, value, report);
  }
  if (ascii_equal_nocase(key, "motd")) return apply_text("motd", config.motd, sizeof config.motd, value, report);
  if (ascii_equal_nocase(key, "bind_address")) return apply_address(value, report);
  if (ascii_equal_nocase(key, "allow_room_creation")) {
    return apply_flag("allow_room_creation", &config.allow_room_creation, value, report);
  }
  if (ascii_equal_nocase(key, "banned_words")) {
    return apply_list("banned_words", config.banned_words, &config.banned_word_count, MAX_BANNED_WORDS, value,
                      report);
  }
  if (ascii_equal_nocase(key, "admins")) {
    return apply_list("admins", config.admins, &config.admin_count, MAX_ADMINS, value, report);
  }
  return complain(report, "unknown key '%s'; line ignored", quote(key).text);
}

// Reads the next line of file, whatever its length, into line (size bytes)
// without its line end: characters past the first size-1 are read and
// dropped, and *cut tells whether any were. Returns 0 at the end of the file
// or on a read error, which ends the file like its end would.
int read_line(FILE* file, char* line, size_t size, int* cut) {
  size_t length = 0;
  int c = EOF;
  *cut = 0;
  while ((c = getc(file)) != EOF && c != '\n') {
    if (length + 1 < size) {
      line[length++] = static_cast<char>(c);
    } else {
      *cut = 1;
    }
  }
  line[length] = '\0';
  return c != EOF || length > 0 || *cut;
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
  config.threads = 4;
  config.auth_threads = 4;
  config.socket_send_buffer = 262144;
}

int config_apply_line(char* line, int line_number, char* warning, size_t warning_size) {
  const line_report report {line_number, warning, warning_size};
  if (warning && warning_size > 0) warning[0] = '\0';
  if (!line) return 1;
  trim(line);
  if (line[0] == '\0' || line[0] == '#' || line[0] == ';') return 1;

  char* equals = strchr(line, '=');
  if (!equals) return complain(&report, "no '=' in '%s'; line ignored", quote(line).text);
  *equals = '\0';
  char* value = equals + 1;
  trim(line);
  trim(value);
  if (line[0] == '\0') return complain(&report, "no key before '='; line ignored");
  return apply_setting(line, value, &report);
}

void parse_config() {
  config_set_defaults();

  FILE* file = fopen("server.conf", "r");
  if (!file) {
    server_log("WARN", "No config file found. Using defaults.");
    return;
  }
  char line[CONFIG_LINE_SIZE];
  char warning[CONFIG_WARNING_SIZE];
  int line_number = 0;
  int cut = 0;
  while (read_line(file, line, sizeof line, &cut)) {
    ++line_number;
    if (cut) {
      snprintf(warning, sizeof warning, "server.conf line %d: longer than %zu characters; the rest is ignored",
               line_number, sizeof line - 1);
      server_log("WARN", warning);
    }
    if (!config_apply_line(line, line_number, warning, sizeof warning)) server_log("WARN", warning);
  }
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
