// The handshake grammar: three white-space-separated words of bounded width.
#include "common/protocol.h"

#include <cstring>

#include "common/names.h"

namespace {

const char* skip_space(const char* p) {
  while (*p && is_c_space(*p)) ++p;
  return p;
}

size_t word_length(const char* p) {
  size_t length = 0;
  while (p[length] && !is_c_space(p[length])) ++length;
  return length;
}

}  // namespace

int read_word(const char** cursor, char* out, size_t out_size, int strict) {
  if (!cursor || !*cursor || !out || out_size == 0) return 0;
  out[0] = '\0';
  const char* start = skip_space(*cursor);
  size_t length = word_length(start);
  // The cursor always moves past the whole word, so no rest spills onward.
  *cursor = start + length;
  if (length == 0) return 0;
  if (length > out_size - 1) {
    if (strict) return 0;
    length = out_size - 1;
  }
  memcpy(out, start, length);
  out[length] = '\0';
  return 1;
}

int parse_handshake(const char* line, handshake* out) {
  if (!line || !out) return 0;
  memset(out, 0, sizeof *out);
  const char* cursor = line;
  // A command or user name that does not fit is refused rather than cut, so
  // that an over-long name can never log in as its own prefix.
  if (!read_word(&cursor, out->command, sizeof out->command, 1)) return 0;
  if (!read_word(&cursor, out->username, sizeof out->username, 1)) return 0;
  // A longer password word is refused too: it is no digest, and a cut one
  // would log in with any tail.
  return read_word(&cursor, out->password, sizeof out->password, 1);
}

handshake_command handshake_command_of(const handshake* h) {
  if (!h) return HANDSHAKE_OTHER;
  if (strcmp(h->command, "REGISTER") == 0) return HANDSHAKE_REGISTER;
  if (strcmp(h->command, "LOGIN") == 0) return HANDSHAKE_LOGIN;
  return HANDSHAKE_OTHER;
}

int is_valid_username(const char* name) { return name && user_name_is_valid(name); }
