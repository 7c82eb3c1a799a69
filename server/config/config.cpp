// Server settings: the record and its defaults, the reading of server.conf,
// and the tests that other parts make against the settings (banned words,
// administrators, reserved names).
#include "config/config.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/protocol.h"
#include "config/config_values.h"
#include "log/log.h"

server_config config;  // the one settings record; written only at start

namespace {

// One read of a line: 4095 characters and NUL, far more than the longest
// setting needs (64 list entries of 31 characters); the rest is dropped.
constexpr size_t CONFIG_LINE_SIZE = 4096;
constexpr size_t CONFIG_REPORT_SIZE = 256;  // the "Config loaded" line
constexpr int MOST_DEFAULT_THREADS = 16;    // more loops than this rarely pay off

// Reads the next line of file, whatever its length, into line (size bytes)
// without its line end: characters past the first size-1 are read and
// dropped, and *cut tells whether any were. Returns false at the end of the
// file or on a read error, which ends the file like its end would.
bool read_line(FILE* file, char* line, size_t size, bool* cut) {
  size_t length = 0;
  int c = EOF;
  *cut = false;
  while ((c = getc(file)) != EOF && c != '\n') {
    if (length + 1 < size) {
      line[length++] = static_cast<char>(c);
    } else {
      *cut = true;
    }
  }
  line[length] = '\0';
  return c != EOF || length > 0 || *cut;
}

// True if needle occurs in haystack, ASCII letters compared without case and
// every other byte exactly. An empty needle occurs everywhere.
bool contains_nocase(const char* haystack, const char* needle) {
  for (const char* start = haystack;; ++start) {
    const char* h = start;
    const char* n = needle;
    while (*n && *h && ascii_lower(*h) == ascii_lower(*n)) {
      ++h;
      ++n;
    }
    if (*n == '\0') return true;
    if (*start == '\0') return false;
  }
}

// The CPUs this process may run on, at most MOST_DEFAULT_THREADS; 1 when
// the mask cannot be read.
int default_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  if (count < 1) return 1;
  return count < MOST_DEFAULT_THREADS ? count : MOST_DEFAULT_THREADS;
}

// The host name when it is a valid node name, else "localhost".
std::string default_node_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !is_node_name(host)) return "localhost";
  return host;
}

}  // namespace

void config_set_defaults() {
  config = server_config {};
  config.port = 8888;
  config.default_room = "lobby";
  config.max_clients = 500;
  config.allow_room_creation = true;
  config.max_message_length = 1024;
  config.max_rooms = 100;
  config.max_send_queue = 1048576;
  config.max_sessions_per_user = 4;
  config.bind_address = "0.0.0.0";
  config.threads = default_threads();
  config.auth_threads = 4;
  config.log_level = log_severity::debug;
  config.socket_send_buffer = 262144;
  config.max_send_queue_total = 256 * MIB;
  config.require_tls = false;
  config.lines_per_minute_per_address = 240;
  config.max_sessions_per_address = 20;
  config.max_pending_per_address = 10;
  config.max_rooms_per_user = 5;
  config.registrations_per_hour = 10;
  config.reserved_names = {"admin", "administrator", "root", "server", "system", "moderator", "lobby"};
  config.log_addresses = false;
  config.history_lines = 20;
  config.history_days = 30;
  config.node_name = default_node_name();
  config.store = store_kind::sqlite;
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
  bool cut = false;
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
  // From here on the log leaves out what the operator asked it to; the two
  // level lists name the same words in the same order.
  log_set_level(static_cast<log_level>(config.log_level));

  char report[CONFIG_REPORT_SIZE];
  snprintf(report, sizeof report,
           "Config loaded: port=%d default_room=%s max_clients=%d max_message_length=%d",
           config.port, config.default_room.c_str(), config.max_clients, config.max_message_length);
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

bool is_word_banned(const char* text) {
  if (!text) return false;
  for (const std::string& word : config.banned_words) {
    if (contains_nocase(text, word.c_str())) return true;
  }
  return false;
}

bool is_admin_name(const char* name) {
  if (!name) return false;
  for (const std::string& admin : config.admins) {
    if (admin == name) return true;
  }
  return false;
}

bool is_reserved_name(const char* name) {
  if (!name) return false;
  for (const std::string& reserved : config.reserved_names) {
    if (ascii_equal_nocase(reserved.c_str(), name)) return true;
  }
  return false;
}
