// Server settings: one line of server.conf, its key and value checked and
// applied to config, or the warning that says what was used instead.
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "config/config.h"
#include "config/config_values.h"

namespace {

constexpr size_t QUOTE_LENGTH = 40;  // characters of a value that a warning shows
constexpr size_t NO_LIMIT = std::string::npos;

// Where the complaint about the line being applied goes.
struct line_report {
  int line_number;
  char* text;  // may be null
  size_t size;
};

// Writes "server.conf line N: " and the complaint into the report. Returns
// false, the result of a line that is not applied as written.
__attribute__((format(printf, 2, 3))) bool complain(const line_report& report, const char* format, ...) {
  if (!report.text || report.size == 0) return false;
  int used = snprintf(report.text, report.size, "server.conf line %d: ", report.line_number);
  if (used < 0 || static_cast<size_t>(used) >= report.size) return false;
  va_list args;
  va_start(args, format);
  vsnprintf(report.text + used, report.size - static_cast<size_t>(used), format, args);
  va_end(args);
  return false;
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

quoted quote(const std::string& text) { return quote(text.c_str()); }

// True with *result when text is an optional sign and decimal digits and
// nothing else ("9000abc", "1e3" and "" are not numbers). A number beyond the
// 64-bit range ends at its largest or smallest value, so that it still reads
// as out of range.
bool parse_decimal(const char* text, std::int64_t* result) {
  const bool negative = (*text == '-');
  if (*text == '+' || *text == '-') ++text;
  if (*text == '\0') return false;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t {INT64_MAX} + 1 : std::uint64_t {INT64_MAX};
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    const auto digit = static_cast<std::uint64_t>(*text - '0');
    magnitude = (magnitude > (limit - digit) / 10) ? limit : magnitude * 10 + digit;
  }
  if (!negative) *result = static_cast<std::int64_t>(magnitude);
  else *result = magnitude > std::uint64_t {INT64_MAX} ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return true;
}

// A key whose value is a decimal number within bounds.
template <typename Number>
struct number_setting {
  const char* key;
  Number server_config::*field;
  Number low;
  Number high;
  bool clamps;  // true: a number out of range takes the nearest bound; false: the value stays
};

// A port out of range is a typing mistake more likely than a wish for
// port 1 or 65535, so it keeps the value it had (the default 8888). For the
// limits the nearest bound is what was meant: 0 clients means as few as can
// be, a million means as many as can be.
const number_setting<int> number_settings[] = {
    {"port", &server_config::port, 1, 65535, false},
    {"max_clients", &server_config::max_clients, 1, 100000, true},
    {"max_message_length", &server_config::max_message_length, 16, 1024, true},
    {"max_rooms", &server_config::max_rooms, 1, 100000, true},
    {"max_send_queue", &server_config::max_send_queue, 65536, 67108864, true},
    {"max_sessions_per_user", &server_config::max_sessions_per_user, 1, 100000, true},
    {"threads", &server_config::threads, 1, 64, true},
    {"auth_threads", &server_config::auth_threads, 1, 64, true},
    {"socket_send_buffer", &server_config::socket_send_buffer, 16384, 4194304, true},
    {"lines_per_minute_per_address", &server_config::lines_per_minute_per_address, 1, 100000, true},
    {"max_sessions_per_address", &server_config::max_sessions_per_address, 1, 100000, true},
    {"max_pending_per_address", &server_config::max_pending_per_address, 1, 10000, true},
    {"max_rooms_per_user", &server_config::max_rooms_per_user, 1, 100000, true},
    {"registrations_per_hour", &server_config::registrations_per_hour, 1, 100000, true},
    {"history_lines", &server_config::history_lines, 0, 500, true},
    {"history_days", &server_config::history_days, 0, 36500, true},
};


const number_setting<std::int64_t> wide_number_settings[] = {
    {"max_send_queue_total", &server_config::max_send_queue_total, 16 * MIB, 64 * 1024 * MIB, true},
};

template <typename Number>
bool apply_number(const number_setting<Number>& setting, const char* value, const line_report& report) {
  Number& field = config.*setting.field;
  std::int64_t number = 0;
  if (!parse_decimal(value, &number)) {
    return complain(report, "%s: '%s' is not a number; using %" PRId64, setting.key, quote(value).text,
                    static_cast<std::int64_t>(field));
  }
  if (number >= setting.low && number <= setting.high) {
    field = static_cast<Number>(number);
    return true;
  }
  if (setting.clamps) field = number < setting.low ? setting.low : setting.high;
  return complain(report, "%s: '%s' is outside %" PRId64 "..%" PRId64 "; using %" PRId64, setting.key,
                  quote(value).text, static_cast<std::int64_t>(setting.low),
                  static_cast<std::int64_t>(setting.high), static_cast<std::int64_t>(field));
}

// One word of a key that takes one of a few words, letters in any case.
template <typename Value>
struct word_choice {
  const char* word;
  Value value;
};

// The first word of a table names a value in warnings.
const word_choice<bool> flag_words[] = {{"true", true},   {"yes", true}, {"on", true},   {"1", true},
                                        {"false", false}, {"no", false}, {"off", false}, {"0", false}};
const word_choice<log_severity> log_level_words[] = {{"debug", log_severity::debug},
                                                     {"info", log_severity::info},
                                                     {"warn", log_severity::warn},
                                                     {"error", log_severity::error}};
const word_choice<store_kind> store_words[] = {{"sqlite", store_kind::sqlite},
                                               {"postgresql", store_kind::postgresql}};

// Anything but one of the words keeps the value, so that a typing mistake
// shows; expected lists the words for the warning.
template <typename Value>
bool apply_choice(const char* key, Value* field, std::span<const word_choice<Value>> words, const char* expected,
                  const char* value, const line_report& report) {
  const char* current = "?";
  for (const word_choice<Value>& choice : words) {
    if (ascii_equal_nocase(value, choice.word)) {
      *field = choice.value;
      return true;
    }
  }
  for (const word_choice<Value>& choice : words) {
    if (choice.value == *field) {
      current = choice.word;
      break;
    }
  }
  return complain(report, "%s: '%s' is not %s; using %s", key, quote(value).text, expected, current);
}

// A key whose value is a text, taken whole or up to limit characters.
struct text_setting {
  const char* key;
  std::string server_config::*field;
  size_t limit;
};

// Paths and the connection string are taken whole: a cut one would name
// another file or server.
const text_setting text_settings[] = {
    {"default_room", &server_config::default_room, 31},
    {"motd", &server_config::motd, 255},
    {"tls_cert", &server_config::tls_cert, NO_LIMIT},
    {"tls_key", &server_config::tls_key, NO_LIMIT},
    {"cluster_credentials", &server_config::cluster_credentials, NO_LIMIT},
    {"postgresql_url", &server_config::postgresql_url, NO_LIMIT},
};

bool apply_text(const text_setting& setting, const char* value, const line_report& report) {
  std::string& field = config.*setting.field;
  if (value[0] == '\0') return complain(report, "%s has no value; using '%s'", setting.key, quote(field).text);
  field.assign(value, strnlen(value, setting.limit));
  if (value[field.size()] == '\0') return true;
  return complain(report, "%s: '%s' is longer than %zu characters; using its first %zu", setting.key,
                  quote(value).text, setting.limit, setting.limit);
}

// A bad address is kept as written, and the listening socket then refuses
// to start: listening on every address instead of the one meant (a host
// name such as localhost, say) would open the server to networks that the
// operator wanted to keep out.
bool apply_address(const char* value, const line_report& report) {
  if (value[0] == '\0') {
    return complain(report, "bind_address has no value; using %s", config.bind_address.c_str());
  }
  config.bind_address = value;
  if (is_numeric_address(value)) return true;
  return complain(report, "bind_address: '%s' is not a numeric IPv4 or IPv6 address; the server will not start",
                  quote(value).text);
}

// Kept as written like bind_address, and config_check_start then stops the
// start: a node that quietly ran alone would split the cluster.
bool apply_cluster_url(const char* value, const line_report& report) {
  if (value[0] == '\0') return complain(report, "cluster_url has no value; using '%s'", quote(config.cluster_url).text);
  config.cluster_url = value;
  if (is_cluster_url(value)) return true;
  return complain(report, "cluster_url: '%s' is not nats://HOST:PORT[,nats://HOST:PORT...]; the server will not start",
                  quote(value).text);
}

bool apply_node_name(const char* value, const line_report& report) {
  if (value[0] == '\0') return complain(report, "node_name has no value; using %s", config.node_name.c_str());
  if (is_node_name(value)) {
    config.node_name = value;
    return true;
  }
  return complain(report, "node_name: '%s' is not 1..%zu letters, digits, '.', '-' or '_'; using %s",
                  quote(value).text, NODE_NAME_LENGTH, config.node_name.c_str());
}

// A key whose value is a list separated by commas.
struct list_setting {
  const char* key;
  std::vector<std::string> server_config::*field;
  size_t limit;
};

const list_setting list_settings[] = {
    {"banned_words", &server_config::banned_words, MAX_BANNED_WORDS},
    {"admins", &server_config::admins, MAX_ADMINS},
    {"reserved_names", &server_config::reserved_names, MAX_RESERVED_NAMES},
};

// Replaces a whole list with the pieces of value between commas, each
// trimmed. Empty pieces are skipped ("a, ,b" holds a and b): an empty entry
// would match everything. A value of "," alone empties the list.
bool apply_list(const list_setting& setting, char* value, const line_report& report) {
  std::vector<std::string>& entries = config.*setting.field;
  if (value[0] == '\0') {
    return complain(report, "%s has no value; keeping its %zu entries", setting.key, entries.size());
  }
  entries.clear();
  bool clean = true;  // only the first complaint of a line is reported
  for (char* cursor = value;;) {
    char* piece = cursor;
    while (*cursor != '\0' && *cursor != ',') ++cursor;
    const bool more = (*cursor == ',');
    *cursor = '\0';
    trim(piece);
    if (piece[0] != '\0' && entries.size() == setting.limit) {
      if (clean) {
        clean = complain(report, "%s: more than %zu entries; using the first %zu", setting.key, setting.limit,
                         setting.limit);
      }
      break;
    }
    if (piece[0] != '\0') {
      entries.emplace_back(piece, strnlen(piece, LIST_ENTRY_LENGTH));
      if (clean && piece[entries.back().size()] != '\0') {
        clean = complain(report, "%s: entry '%s' is longer than %zu characters; using its first %zu", setting.key,
                         quote(piece).text, LIST_ENTRY_LENGTH, LIST_ENTRY_LENGTH);
      }
    }
    if (!more) break;
    ++cursor;
  }
  return clean;
}

template <typename Setting>
const Setting* find_setting(std::span<const Setting> settings, const char* key) {
  for (const Setting& setting : settings) {
    if (ascii_equal_nocase(key, setting.key)) return &setting;
  }
  return nullptr;
}

// Applies one trimmed key and value.
bool apply_setting(const char* key, char* value, const line_report& report) {
  if (auto* setting = find_setting<number_setting<int>>(number_settings, key)) {
    return apply_number(*setting, value, report);
  }
  if (auto* setting = find_setting<number_setting<std::int64_t>>(wide_number_settings, key)) {
    return apply_number(*setting, value, report);
  }
  if (auto* setting = find_setting<text_setting>(text_settings, key)) return apply_text(*setting, value, report);
  if (auto* setting = find_setting<list_setting>(list_settings, key)) return apply_list(*setting, value, report);
  if (ascii_equal_nocase(key, "allow_room_creation")) {
    return apply_choice<bool>("allow_room_creation", &config.allow_room_creation, flag_words, "true or false",
                              value, report);
  }
  if (ascii_equal_nocase(key, "require_tls")) {
    return apply_choice<bool>("require_tls", &config.require_tls, flag_words, "true or false", value, report);
  }
  if (ascii_equal_nocase(key, "log_addresses")) {
    return apply_choice<bool>("log_addresses", &config.log_addresses, flag_words, "true or false", value, report);
  }
  if (ascii_equal_nocase(key, "log_level")) {
    return apply_choice<log_severity>("log_level", &config.log_level, log_level_words,
                                      "debug, info, warn or error", value, report);
  }
  if (ascii_equal_nocase(key, "store")) {
    return apply_choice<store_kind>("store", &config.store, store_words, "sqlite or postgresql", value, report);
  }
  if (ascii_equal_nocase(key, "bind_address")) return apply_address(value, report);
  if (ascii_equal_nocase(key, "cluster_url")) return apply_cluster_url(value, report);
  if (ascii_equal_nocase(key, "node_name")) return apply_node_name(value, report);
  return complain(report, "unknown key '%s'; line ignored", quote(key).text);
}

}  // namespace

bool config_apply_line(char* line, int line_number, char* warning, size_t warning_size) {
  const line_report report {line_number, warning, warning_size};
  if (warning && warning_size > 0) warning[0] = '\0';
  if (!line) return true;
  trim(line);
  if (line[0] == '\0' || line[0] == '#' || line[0] == ';') return true;

  char* equals = strchr(line, '=');
  if (!equals) return complain(report, "no '=' in '%s'; line ignored", quote(line).text);
  *equals = '\0';
  char* value = equals + 1;
  trim(line);
  trim(value);
  if (line[0] == '\0') return complain(report, "no key before '='; line ignored");
  return apply_setting(line, value, report);
}

