// Fuzz target: the visible copy of user bytes that the log and the console
// show. Whatever comes in, what goes out is valid UTF-8 with no control
// byte, no C1 control, no invisible or bidirectional mark, and fits its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "common/visible.h"

namespace {

constexpr size_t MAX_TEXT = 2048;
constexpr size_t MAX_OUT = 4 * MAX_TEXT + 1;  // every byte may grow to "<XX>"

// Decodes one UTF-8 sequence strictly; returns its length, or 0 when invalid.
size_t decode(const unsigned char* p, size_t left, uint32_t* code) {
  if (p[0] < 0x80) {
    *code = p[0];
    return 1;
  }
  size_t length = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
  if (length == 0 || length > left || p[0] > 0xF4) return 0;
  uint32_t value = p[0] & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

// What must never reach a terminal as it is: controls, and the marks that
// take no room or reorder what is shown.
bool is_forbidden(uint32_t code) {
  return code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == 0x061C ||
         (code >= 0x200B && code <= 0x200F) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x2064) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > MAX_TEXT + 1) return 0;
  // The first byte picks the buffer: small ones test the cut, 0 the full copy.
  const size_t out_size = data[0] == 0 ? MAX_OUT : data[0];
  char text[MAX_TEXT + 1];
  memcpy(text, data + 1, size - 1);
  text[size - 1] = '\0';

  static char out[MAX_OUT + 1];
  memset(out, 'Z', sizeof out);
  const size_t length = make_visible(text, out, out_size);
  if (length >= out_size || out[length] != '\0' || strlen(out) != length) abort();
  if (out[out_size] != 'Z') abort();
  if (data[0] == 0 && length < strlen(text)) abort();  // nothing was left out

  const unsigned char* p = reinterpret_cast<const unsigned char*>(out);
  for (size_t at = 0; at < length;) {
    uint32_t code = 0;
    const size_t step = decode(p + at, length - at, &code);
    if (step == 0 || is_forbidden(code)) abort();
    at += step;
  }
  return 0;
}
