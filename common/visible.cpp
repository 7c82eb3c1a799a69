// The visible form of untrusted text: what could steer a terminal or break
// a line is written as signs ("^[", "<U+202E>", "<FF>") instead.
#include "common/visible.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t SIGN_SIZE = 12;  // the widest visible sign, "<U+XXXX>", and NUL

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length (2 to 4) of the valid UTF-8 sequence that starts at p, with its
// code point in *code; 0 when the bytes there are no such sequence: a stray
// or missing continuation byte, an overlong form, a surrogate or a code point
// past U+10FFFF. The NUL that ends the text is never a continuation byte.
size_t utf8_sequence(const unsigned char* p, uint32_t* code) {
  unsigned char lead = p[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!is_continuation(p[i])) return 0;
  }
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  *code = value;
  return length;
}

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
  size_t length = utf8_sequence(p, &code);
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
