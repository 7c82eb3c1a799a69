// Decoding of UTF-8, shared by the name rules and the visible form of text.
#include "common/utf8.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t utf8_decode(std::string_view text, uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 9F BF would be 0x7FF, which fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 would begin the surrogates at 0xD800.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 90 would already be 0x110000.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This must precede the read of text[1]; a refused sequence leaves *code untouched.
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return 0;
  // The mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4; E2 82 AC goes 0x2, 0x82, 0x20AC.
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!is_continuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  *code = value;
  return length;
}

