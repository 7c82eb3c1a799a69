// The visible form of untrusted text: what could steer a terminal or break
// a line is written as signs ("^[", "<U+202E>", "<FF>") instead.
#include "common/visible.h"

#include "common/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t SIGN_SIZE = 12;  // the widest visible sign, "<U+XXXX>", and NUL

// Code points that steer a terminal, reorder what it shows, or take no room
// on it: the C1 controls; the zero-width and direction marks U+200B..U+200F,
// U+061C and U+FEFF; the line and paragraph separators U+2028 and U+2029;
// the bidirectional embeddings, overrides and isolates U+202A..U+202E and
// U+2066..U+2069; and the invisible operators U+2060..U+2064. Each of them
// can make a shown name or line read as something it is not.
bool is_hidden_control(uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x061C || (code >= 0x200B && code <= 0x200F) ||
         code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

// Writes the visible form of the sign at p into sign and returns how many
// bytes of the text it covers.
size_t visible_sign(const unsigned char* p, char* sign) {
  unsigned char c = p[0];
  if (c < 0x20 || c == 0x7F) {
    snprintf(sign, SIGN_SIZE, "^%c", c == 0x7F ? '?' : static_cast<char>(c + '@'));
    return 1;
  }
  if (c < 0x80) {
    sign[0] = static_cast<char>(c);
    sign[1] = '\0';
    return 1;
  }
  uint32_t code = 0;
  size_t length = utf8_decode(std::string_view(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 4)), &code);
  if (length == 0) {
    snprintf(sign, SIGN_SIZE, "<%02X>", c);
    return 1;
  }
  if (is_hidden_control(code)) {
    snprintf(sign, SIGN_SIZE, "<U+%04X>", static_cast<unsigned>(code));
  } else {
    memcpy(sign, p, length);
    sign[length] = '\0';
  }
  return length;
}

}  // namespace

size_t make_visible(const char* text, char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  size_t used = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  while (*p) {
    char sign[SIGN_SIZE];
    size_t covered = visible_sign(p, sign);
    size_t needed = strlen(sign);
    // A sign is never split: the copy ends before one that does not fit whole.
    if (used + needed > out_size - 1) break;
    memcpy(out + used, sign, needed);
    used += needed;
    p += covered;
  }
  out[used] = '\0';
  return used;
}
