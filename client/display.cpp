// Puts server lines on the terminal in their colours, with every control shown visibly.
#include "display.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr size_t chat_field_max = chat_field_size - 1;
const char continuation_indent[] = "  ";

const char* const system_markers[] = {
    "You joined room:", "Available Rooms:",        "Authentication successful",
    "Welcome,",         "Registration successful", "Server is full",
};
// These hold only at the start: a chat line quoting them stays a chat line.
const char* const system_prefixes[] = {"Members of "};
const char* const private_prefixes[] = {"[PM from ", "[PM to "};
const char* const join_markers[] = {" joined the room", " joined the chat"};
const char* const leave_markers[] = {" left the room", " left the chat"};
const char* const private_markers[] = {"[PM", "PM from", "PM to"};

template <size_t N>
int contains_any(const char* text, const char* const (&markers)[N]) {
  for (const char* marker : markers) {
    if (strstr(text, marker)) return 1;
  }
  return 0;
}

template <size_t N>
int begins_with_any(const char* text, const char* const (&prefixes)[N]) {
  for (const char* prefix : prefixes) {
    if (strncmp(text, prefix, strlen(prefix)) == 0) return 1;
  }
  return 0;
}

const char* class_colour(int class_value) {
  switch (class_value) {
    case MESSAGE_SYSTEM: return "\033[35m";
    case MESSAGE_JOIN: return "\033[32m";
    case MESSAGE_LEAVE: return "\033[31m";
    case MESSAGE_PRIVATE: return "\033[1;33m";
    default: return "\033[37m";
  }
}

int is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// Length of the valid UTF-8 sequence at p (at most end - p bytes) with its
// code point, or 0 when p starts none. Overlong forms and surrogates are invalid.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, unsigned* code_point) {
  size_t length;
  unsigned value;
  unsigned char lowest = 0x80, highest = 0xbf;  // bounds of the second byte
  if (*p >= 0xc2 && *p <= 0xdf) {
    length = 2, value = *p & 0x1fu;
  } else if (*p >= 0xe0 && *p <= 0xef) {
    length = 3, value = *p & 0x0fu;
    if (*p == 0xe0) lowest = 0xa0;
    if (*p == 0xed) highest = 0x9f;
  } else if (*p >= 0xf0 && *p <= 0xf4) {
    length = 4, value = *p & 0x07u;
    if (*p == 0xf0) lowest = 0x90;
    if (*p == 0xf4) highest = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < lowest || p[1] > highest) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(p[i])) return 0;
    value = (value << 6) | (p[i] & 0x3fu);
  }
  *code_point = value;
  return length;
}

// Code points that steer the terminal or reorder what it shows.
int is_hidden_code_point(unsigned value) {
  return (value >= 0x80 && value <= 0x9f) || (value >= 0x202a && value <= 0x202e) ||
         (value >= 0x2066 && value <= 0x2069);
}

// Writes [begin, end) visibly; a "\n" starts an indented new line.
void write_visible(const char* begin, const char* end, FILE* out) {
  char form[visible_char_size];
  const char* p = begin;
  while (p < end) {
    if (*p == '\n') {
      fputs("\n", out);
      fputs(continuation_indent, out);
      ++p;
      continue;
    }
    size_t length = visible_char(&p, end, form);
    fwrite(form, 1, length, out);
  }
}

// Prints a chat line's three parts; returns 0 when the text is no chat line.
int print_chat_line(const char* text, size_t length, FILE* out) {
  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  if (!split_chat_line(text, tag, sizeof tag, sender, sizeof sender, &rest)) return 0;
  fputs("\033[37m", out);
  write_visible(tag, tag + strlen(tag), out);
  fputs(" \033[1;33m", out);
  write_visible(sender, sender + strlen(sender), out);
  fputs("\033[37m:", out);
  write_visible(rest, text + length, out);
  fputs("\033[0m\n", out);
  return 1;
}

}  // namespace

int split_chat_line(const char* text, char* tag, size_t tag_size, char* sender,
                    size_t sender_size, const char** rest) {
  memset(tag, 0, tag_size);
  memset(sender, 0, sender_size);
  *rest = nullptr;
  if (text[0] != '[') return 0;
  const char* bracket = strchr(text, ']');
  const char* colon = strchr(text, ':');
  if (!bracket || !colon || bracket > colon) return 0;
  size_t tag_len = static_cast<size_t>(bracket - text) + 1;
  // A longer tag would not fit its field: such a text is shown plain.
  if (tag_len > chat_field_max || tag_len >= tag_size) return 0;
  // The one character after "]" (the blank of "[room] name:") is skipped.
  const char* sender_start = bracket + 2;
  if (sender_start >= colon) return 0;
  size_t sender_len = static_cast<size_t>(colon - sender_start);
  if (sender_len > chat_field_max || sender_len >= sender_size) return 0;
  // No user name holds a blank: "[dev] * bob says: hi" (a /me line) is no chat line.
  if (memchr(sender_start, ' ', sender_len)) return 0;
  memcpy(tag, text, tag_len);
  memcpy(sender, sender_start, sender_len);
  *rest = colon + 1;
  return 1;
}

int message_class(const char* text) {
  if (begins_with_any(text, private_prefixes)) return MESSAGE_PRIVATE;
  if (contains_any(text, system_markers) || begins_with_any(text, system_prefixes) ||
      strncasecmp(text, "Error", 5) == 0) {
    return MESSAGE_SYSTEM;
  }
  if (contains_any(text, join_markers)) return MESSAGE_JOIN;
  if (contains_any(text, leave_markers)) return MESSAGE_LEAVE;
  if (contains_any(text, private_markers)) return MESSAGE_PRIVATE;
  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  if (split_chat_line(text, tag, sizeof tag, sender, sizeof sender, &rest)) return MESSAGE_CHAT;
  return MESSAGE_PLAIN;
}

size_t visible_char(const char** p, const char* end, char* out) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(*p);
  const unsigned char* stop = reinterpret_cast<const unsigned char*>(end);
  unsigned char c = *at;
  size_t consumed = 1;
  int length;
  if ((c < 0x20 && c != '\t') || c == 0x7f) {
    length = snprintf(out, visible_char_size, "^%c", c == 0x7f ? '?' : c + 0x40);
  } else if (c >= 0x80 && c <= 0x9f) {
    length = snprintf(out, visible_char_size, "<%02X>", c);
  } else if (c < 0x80) {
    out[0] = static_cast<char>(c), out[1] = '\0', length = 1;
  } else {
    unsigned code_point = 0;
    size_t sequence = utf8_sequence(at, stop, &code_point);
    if (sequence == 0) {
      // Not UTF-8 but no C1 byte either: it steers nothing, so it stays.
      out[0] = static_cast<char>(c), out[1] = '\0', length = 1;
    } else if (is_hidden_code_point(code_point)) {
      consumed = sequence;
      length = snprintf(out, visible_char_size, "<U+%04X>", code_point);
    } else {
      consumed = sequence;
      memcpy(out, at, sequence);
      out[sequence] = '\0';
      length = static_cast<int>(sequence);
    }
  }
  *p += consumed;
  return static_cast<size_t>(length);
}

int make_printable(const char* text, char* out, size_t out_size) {
  if (out_size == 0) return 0;
  const char* end = text + strlen(text);
  const char* p = text;
  size_t used = 0;
  char form[visible_char_size];
  while (p < end) {
    const char* before = p;
    size_t length = visible_char(&p, end, form);
    if (used + length >= out_size) {
      p = before;
      break;
    }
    memcpy(out + used, form, length);
    used += length;
  }
  out[used] = '\0';
  return p == end;
}

int print_server_line(const char* text, size_t length, int class_value, FILE* out) {
  if (class_value == 0) {
    class_value = message_class(text);
    if (class_value == MESSAGE_CHAT && print_chat_line(text, length, out)) return class_value;
  } else {
    fputs(continuation_indent, out);
  }
  fputs(class_colour(class_value), out);
  write_visible(text, text + length, out);
  fputs("\033[0m\n", out);
  return class_value;
}

void print_colored_message(const char* text) {
  print_server_line(text, strlen(text), 0, stdout);
}
