// Fuzz target: the client's display of a server line (colour class,
// chat-line split, visible forms of controls, and the printing itself).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "screen/display.h"

namespace {

FILE* null_output() {
  static FILE* out = fopen("/dev/null", "w");
  if (!out) abort();
  return out;
}

int is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void check_split(const char* text) {
  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  memset(tag, 0x5a, sizeof tag);
  memset(sender, 0x5a, sizeof sender);
  const int split = split_chat_line(text, tag, sizeof tag, sender, sizeof sender, &rest);
  if (!split) {
    if (tag[0] != '\0' || sender[0] != '\0' || rest != nullptr) abort();
    return;
  }
  const size_t tag_length = strnlen(tag, sizeof tag);
  const size_t sender_length = strnlen(sender, sizeof sender);
  if (tag_length < 2 || tag_length == sizeof tag) abort();
  if (sender_length < 1 || sender_length == sizeof sender) abort();
  // The tag is the text up to its first "]", the sender what lies between
  // one past it and the first ":", and the rest follows that ":".
  if (strncmp(text, tag, tag_length) != 0 || tag[0] != '[' || tag[tag_length - 1] != ']') abort();
  if (strchr(tag, ']') != tag + tag_length - 1) abort();
  if (strncmp(text + tag_length + 1, sender, sender_length) != 0) abort();
  const char* colon = strchr(text, ':');
  if (!colon || text + tag_length + 1 + sender_length != colon || rest != colon + 1) abort();
}

// True when out holds a C1 control encoded as UTF-8 (0xC2 0x80-0x9F) or
// any byte that is no part of valid UTF-8: the visible form has neither.
int has_c1_or_invalid(const unsigned char* out, size_t length) {
  for (size_t i = 0; i < length;) {
    if (out[i] == 0xc2 && i + 1 < length && out[i + 1] >= 0x80 && out[i + 1] <= 0x9f) return 1;
    if (out[i] < 0x80) {
      ++i;
      continue;
    }
    size_t need = out[i] >= 0xf0 ? 4 : out[i] >= 0xe0 ? 3 : out[i] >= 0xc2 ? 2 : 0;
    if (need == 0 || i + need > length) return 1;
    for (size_t k = 1; k < need; ++k) {
      if ((out[i + k] & 0xc0) != 0x80) return 1;
    }
    i += need;
  }
  return 0;
}

void check_printable(const char* text, size_t out_size) {
  // Exactly out_size bytes on the heap, so a write past the end is caught.
  std::unique_ptr<char[]> out(new char[out_size]);
  const int whole = make_printable(text, out.get(), out_size);
  const size_t length = strnlen(out.get(), out_size);
  if (length == out_size) abort();
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (is_control(c) && c != '\t') abort();
  }
  if (has_c1_or_invalid(reinterpret_cast<const unsigned char*>(out.get()), length)) abort();
  // No character shows as more than four bytes per byte of it.
  if (out_size > 4 * strlen(text) && !whole) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks a small output size for the escaping, the second
  // a class for a continuation (0: the line decides); the rest is the line.
  const size_t small_out_size = 1 + data[0] % 64;
  const int class_value = data[1] % (message_class_last + 1);
  const bool continuation = (data[1] & 0x80) != 0;
  const bool reverse = (data[1] & 0x40) != 0;
  data += 2;
  size -= 2;

  static char text[4096];
  const size_t length = size < sizeof text - 1 ? size : sizeof text - 1;
  memcpy(text, data, length);
  text[length] = '\0';

  for (bool before_chat : {true, false}) {
    const int klass = message_class(text, before_chat);
    if (klass < MESSAGE_SYSTEM || klass > message_class_last) abort();
  }
  check_split(text);

  check_printable(text, small_out_size);
  check_printable(text, 4 * sizeof text + 1);

  // The printer takes the whole line, NUL bytes in it included.
  line_look look;
  look.class_value = class_value;
  look.continuation = continuation;
  look.reverse = reverse;
  look.stamp = "12:00 ";
  print_server_line(text, length, look, null_output());
  return 0;
}
