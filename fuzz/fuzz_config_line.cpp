// Fuzz target: server.conf lines applied to the defaults, then the
// banned-word test against the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config.h"

namespace {

constexpr size_t CONFIG_READ_SIZE = 512;  // one read of server.conf: 511 characters and NUL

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
  for (int i = 0; i < config.banned_word_count; ++i) {
    check_terminated(config.banned_words[i], sizeof config.banned_words[i]);
  }
  for (int i = 0; i < config.admin_count; ++i) {
    check_terminated(config.admins[i], sizeof config.admins[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config_set_defaults();

  // Cut the input the way the file is read: up to and including a line
  // end, at most 511 characters at a time.
  size_t offset = 0;
  while (offset < size) {
    char line[CONFIG_READ_SIZE];
    size_t length = 0;
    while (offset < size && length < CONFIG_READ_SIZE - 1) {
      const char c = static_cast<char>(data[offset++]);
      line[length++] = c;
      if (c == '\n') break;
    }
    line[length] = '\0';
    config_apply_line(line);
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
