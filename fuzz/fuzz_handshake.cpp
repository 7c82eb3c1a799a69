// Fuzz target: the scan of a handshake line into its three words.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/protocol.h"

namespace {

constexpr size_t MAX_LINE = 4096;  // far beyond one receive, to reach every width

int is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A scanned word must be terminated inside its field, non-empty, free of
// white space, and a piece of the line it came from.
void check_word(const char* word, size_t field_size, const char* line) {
  const size_t length = strnlen(word, field_size);
  if (length == 0 || length == field_size) abort();
  for (size_t i = 0; i < length; ++i) {
    if (is_blank(word[i])) abort();
  }
  if (!strstr(line, word)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_LINE) return 0;
  char line[MAX_LINE + 1];
  memcpy(line, data, size);
  line[size] = '\0';

  handshake words;
  memset(&words, 0x5a, sizeof words);  // a field left unterminated shows
  if (!parse_handshake(line, &words)) return 0;

  check_word(words.command, sizeof words.command, line);
  check_word(words.username, sizeof words.username, line);
  check_word(words.password, sizeof words.password, line);

  const handshake_command command = handshake_command_of(&words);
  const int is_register = strcmp(words.command, "REGISTER") == 0;
  const int is_login = strcmp(words.command, "LOGIN") == 0;
  if ((command == HANDSHAKE_REGISTER) != is_register) abort();
  if ((command == HANDSHAKE_LOGIN) != is_login) abort();
  return 0;
}
