// Fuzz target: server.conf lines applied to the defaults, the checks before
// start, then the banned-word and name tests against the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

constexpr size_t CONFIG_READ_SIZE = 4096;  // one line of server.conf as read: 4095 characters and NUL

template <typename Number>
void check_in_range(Number value, Number low, Number high) {
  if (value < low || value > high) abort();
}

void check_length(const std::string& text, size_t most) {
  if (text.size() > most) abort();
}

// Entries are never empty (an empty one would match everything), never
// longer than a list entry, and never more than the list holds.
void check_list(const std::vector<std::string>& entries, size_t most) {
  if (entries.size() > most) abort();
  for (const std::string& entry : entries) {
    if (entry.empty() || entry.size() > LIST_ENTRY_LENGTH) abort();
  }
}

// What the rest of the server relies on, whatever the file said.
void check_config() {
  check_length(config.default_room, 31);
  check_length(config.motd, 255);
  check_in_range(config.port, 1, 65535);
  check_in_range(config.max_clients, 1, 100000);
  check_in_range(config.max_message_length, 16, 1024);
  check_in_range(config.max_rooms, 1, 100000);
  check_in_range(config.max_send_queue, 65536, 67108864);
  check_in_range(config.max_sessions_per_user, 1, 100000);
  check_in_range(config.threads, 1, 64);
  check_in_range(config.auth_threads, 1, 64);
  check_in_range(config.socket_send_buffer, 16384, 4194304);
  check_in_range<std::int64_t>(config.max_send_queue_total, std::int64_t {16} << 20, std::int64_t {64} << 30);
  check_in_range(config.lines_per_minute_per_address, 1, 100000);
  check_in_range(config.max_sessions_per_address, 1, 100000);
  check_in_range(config.max_pending_per_address, 1, 10000);
  check_in_range(config.max_rooms_per_user, 1, 100000);
  check_in_range(config.registrations_per_hour, 1, 100000);
  check_in_range(config.history_lines, 0, 500);
  check_in_range(config.history_days, 0, 36500);
  check_in_range(static_cast<int>(config.log_level), 0, 3);
  check_in_range(static_cast<int>(config.store), 0, 1);
  check_list(config.banned_words, MAX_BANNED_WORDS);
  check_list(config.admins, MAX_ADMINS);
  check_list(config.reserved_names, MAX_RESERVED_NAMES);
  if (config.node_name.empty()) abort();
  check_length(config.node_name, NODE_NAME_LENGTH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config_set_defaults();

  // Cut the input into lines as the file is read: at each line end, any
  // length; each line either applies cleanly or leaves a warning.
  size_t offset = 0;
  int line_number = 0;
  while (offset < size) {
    char line[CONFIG_READ_SIZE];
    size_t length = 0;
    while (offset < size && data[offset] != '\n') {
      if (length < CONFIG_READ_SIZE - 1) line[length++] = static_cast<char>(data[offset]);
      ++offset;
    }
    ++offset;  // the line end
    line[length] = '\0';
    char warning[CONFIG_WARNING_SIZE];
    if (!config_apply_line(line, ++line_number, warning, sizeof warning)) {
      if (strnlen(warning, sizeof warning) == sizeof warning) abort();
      if (strncmp(warning, "server.conf line ", 17) != 0) abort();
    }
  }
  check_config();

  std::string error;
  if (!config_check_start(&error) && error.rfind("server.conf: ", 0) != 0) abort();

  char text[2048];
  const size_t text_length = size < sizeof text - 1 ? size : sizeof text - 1;
  memcpy(text, data, text_length);
  text[text_length] = '\0';
  if (config.banned_words.empty() && is_word_banned(text)) abort();
  if (config.reserved_names.empty() && is_reserved_name(text)) abort();
  return 0;
}
