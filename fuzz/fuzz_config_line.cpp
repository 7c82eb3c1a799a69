// Fuzz target: server.conf lines applied to the defaults, then the
// banned-word test against the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/config.h"

namespace {

constexpr size_t CONFIG_READ_SIZE = 4096;  // one line of server.conf as read: 4095 characters and NUL

void check_terminated(const char* text, size_t size) {
  if (strnlen(text, size) == size) abort();
}

void check_in_range(int value, int low, int high) {
  if (value < low || value > high) abort();
}

// What the rest of the server relies on, whatever the file said.
void check_config() {
  check_terminated(config.default_room, sizeof config.default_room);
  check_terminated(config.motd, sizeof config.motd);
  check_in_range(config.max_clients, 1, 500);
  check_in_range(config.allow_room_creation, 0, 1);
  check_in_range(config.banned_word_count, 0, MAX_BANNED_WORDS);
  check_in_range(config.admin_count, 0, MAX_ADMINS);
  check_in_range(config.max_message_length, 16, 1024);
  check_in_range(config.max_rooms, 1, 100);
  check_in_range(config.port, 1, 65535);
  check_in_range(config.max_send_queue, 65536, 67108864);
  check_in_range(config.max_sessions_per_user, 1, 500);
  check_terminated(config.bind_address, sizeof config.bind_address);
  for (int i = 0; i < config.banned_word_count; ++i) {
    check_terminated(config.banned_words[i], sizeof config.banned_words[i]);
    if (config.banned_words[i][0] == '\0') abort();  // empty entries are skipped
  }
  for (int i = 0; i < config.admin_count; ++i) {
    check_terminated(config.admins[i], sizeof config.admins[i]);
  }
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
      check_terminated(warning, sizeof warning);
      if (strncmp(warning, "server.conf line ", 17) != 0) abort();
    }
  }
  check_config();

  char text[2048];
  const size_t text_length = size < sizeof text - 1 ? size : sizeof text - 1;
  memcpy(text, data, text_length);
  text[text_length] = '\0';
  const int banned = is_word_banned(text);
  if (banned != 0 && banned != 1) abort();
  if (config.banned_word_count == 0 && banned) abort();
  return 0;
}
