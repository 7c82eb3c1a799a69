// Owns the repeat filter and puts server texts on the terminal in their colours.
#include "display.h"

#include <cstring>
#include <strings.h>

char last_printed[display_text_size];  // last text shown, line ends removed
time_t last_print_ts;                  // wall-clock second it was last shown
std::mutex print_mutex;                // guards last_printed and last_print_ts

namespace {

constexpr size_t chat_field_max = chat_field_size - 1;

const char* const system_markers[] = {
    "You joined room:", "Available Rooms:",        "Authentication successful",
    "Welcome,",         "Registration successful", "Server is full",
};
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

// Copies at most size-1 characters and always terminates.
void copy_bounded(char* dst, const char* src, size_t size) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Returns 1 when the text is to be shown, 0 when it repeats the last text
// shown within two seconds. Dropped repeats leave the time stamp alone, so a
// text that comes every second is shown every third second.
int repeat_filter_pass(const char* text, time_t now) {
  std::lock_guard<std::mutex> guard(print_mutex);
  if (last_printed[0] == '\0' || strcmp(text, last_printed) != 0) {
    copy_bounded(last_printed, text, sizeof last_printed);
    last_print_ts = now;
    return 1;
  }
  if (difftime(now, last_print_ts) > 2.0) {
    last_print_ts = now;
    return 1;
  }
  return 0;
}

void print_chat_line(const char* text, FILE* out) {
  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  split_chat_line(text, tag, sizeof tag, sender, sizeof sender, &rest);
  char safe_tag[2 * chat_field_size];
  char safe_sender[2 * chat_field_size];
  char safe_rest[printable_text_size];
  make_printable(tag, safe_tag, sizeof safe_tag);
  make_printable(sender, safe_sender, sizeof safe_sender);
  make_printable(rest ? rest : "", safe_rest, sizeof safe_rest);
  fprintf(out, "\033[37m%s \033[1;33m%s\033[37m:%s\033[0m\n", safe_tag, safe_sender,
          safe_rest);
}

const char* class_format(int message_class_value) {
  switch (message_class_value) {
    case MESSAGE_SYSTEM: return "\033[35m%s\033[0m\n";
    case MESSAGE_JOIN: return "\033[32m%s\033[0m\n";
    case MESSAGE_LEAVE: return "\033[31m%s\033[0m\n";
    case MESSAGE_PRIVATE: return "\033[1;33m%s\033[0m\n";
    default: return "\033[37m%s\033[0m\n";
  }
}

}  // namespace

void strip_line_ends(char* text) {
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = '\0';
}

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
  memcpy(tag, text, tag_len);
  memcpy(sender, sender_start, sender_len);
  *rest = colon + 1;
  return 1;
}

int message_class(const char* text) {
  if (contains_any(text, system_markers) || strncasecmp(text, "Error", 5) == 0) {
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

int make_printable(const char* text, char* out, size_t out_size) {
  if (out_size == 0) return 0;
  size_t used = 0;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    int hidden = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
    size_t need = hidden ? 2 : 1;
    if (used + need >= out_size) {
      out[used] = '\0';
      return 0;
    }
    if (hidden) {
      out[used++] = '^';
      out[used++] = c == 0x7f ? '?' : static_cast<char>(c + 0x40);
    } else {
      out[used++] = static_cast<char>(c);
    }
  }
  out[used] = '\0';
  return 1;
}

void print_colored_message_at(const char* text, time_t now, FILE* out) {
  char copy[display_text_size];
  copy_bounded(copy, text, sizeof copy);
  strip_line_ends(copy);
  if (!repeat_filter_pass(copy, now)) return;
  // The class is decided on the text as received; only what is printed is made safe.
  int message_class_value = message_class(copy);
  if (message_class_value == MESSAGE_CHAT) {
    print_chat_line(copy, out);
    return;
  }
  char safe[printable_text_size];
  make_printable(copy, safe, sizeof safe);
  fprintf(out, class_format(message_class_value), safe);
}

void print_colored_message(const char* text) {
  print_colored_message_at(text, time(nullptr), stdout);
}

void repeat_filter_reset() {
  std::lock_guard<std::mutex> guard(print_mutex);
  last_printed[0] = '\0';
  last_print_ts = 0;
}
