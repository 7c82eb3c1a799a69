// Puts server lines on the terminal by their structure, with every control shown visibly.
#include "screen/display.h"

#include <cstring>
#include <ctime>

namespace {

// Sorts a server line into a class by its opening words and its shape, then writes it with colours
// and with controls made visible. print_server_line drives this: it takes the class from the
// caller or from message_class, lets print_spoken_line try chat and action lines, and writes the
// others in one colour. Text from the line reaches the stream through visible_char, so a terminal
// sequence inside it shows as characters. The colour switch and the buffer behind sgr are shared
// state without a lock, which suits a single thread.
constexpr size_t chat_field_max = chat_field_size - 1;
const char continuation_indent[] = "  ";

bool colour_on = true;  // see display_set_colour
// Overwritten by the next sgr call that makes a sequence, so a result must be used up before that;
// two calls in one argument list would both point at the same text.
char sgr_text[32];      // the last sequence sgr() made

const char* const private_prefixes[] = {"[PM from ", "[PM to "};
// The server's own texts, which no user line can begin with: every user
// line begins with "[".
const char* const notice_prefixes[] = {
    "*** ",           "Available Rooms:",  "Members of ",     "You joined room: ",
    "MOTD: ",         "Unknown command: ", "Usage: ",         "Authentication ",
    "Registration ",  "Invalid format.",   "Invalid command.", "Server is full",
    "Too many sessions", "Server is shutting down", "This server requires TLS",
    "Your message is too long", "Could not join room.", "Your message contains banned words",
    "Rate limit exceeded.",
};
const char* const history_prefixes[] = {"History of ", "End of history"};
const char* const join_texts[] = {" joined the chat", " joined the room"};
const char* const leave_texts[] = {" left the chat", " left the room"};

bool begins_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

template <size_t N>
bool begins_with_any(const char* text, const char* const (&prefixes)[N]) {
  for (const char* prefix : prefixes) {
    if (begins_with(text, prefix)) return true;
  }
  return false;
}

bool is_user_not_found(const char* text) {
  const char suffix[] = "' not found or offline.";
  size_t length = strlen(text);
  // The length test keeps the pointer below from landing before the start of a short text. sizeof
  // counts the NUL, hence the - 1 to reach the suffix's 23 characters.
  return begins_with(text, "User '") && length > sizeof suffix &&
         strcmp(text + length - (sizeof suffix - 1), suffix) == 0;
}

bool is_server_notice(const char* text, bool before_chat) {
  if (begins_with_any(text, notice_prefixes) || is_user_not_found(text)) return true;
  // "Welcome, " counts only before the chat has begun; later such a line falls through to the
  // other tests in message_class.
  return before_chat && begins_with(text, "Welcome, ");
}

// "NAME joined the chat" and its kin, exactly, with NAME the sender.
template <size_t N>
bool is_presence(const char* sender, const char* rest, const char* const (&texts)[N]) {
  // rest starts just past the colon. In "[dev] bob: bob joined the chat" it is " bob joined the
  // chat": a blank, the sender again, then one of the texts to the very end. With "!" added it
  // stays a chat line.
  if (rest[0] != ' ') return false;
  size_t name_length = strlen(sender);
  if (strncmp(rest + 1, sender, name_length) != 0) return false;
  for (const char* text : texts) {
    if (strcmp(rest + 1 + name_length, text) == 0) return true;
  }
  return false;
}

const char* class_colour(int class_value) {
  switch (class_value) {
    case MESSAGE_SYSTEM: return "35";
    case MESSAGE_JOIN: return "32";
    case MESSAGE_LEAVE: return "31";
    case MESSAGE_PRIVATE: return "1;33";
    case MESSAGE_HISTORY: return "2";
    // Null means the terminal's own colour: print_server_line then writes no colour code.
    default: return nullptr;
  }
}

bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// Length of the valid UTF-8 sequence at p (at most end - p bytes) with its
// code point, or 0 when p starts none. Overlong forms and surrogates are invalid.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end, unsigned* code_point) {
  size_t length;
  unsigned value;
  // Some lead bytes narrow the second byte: 0xe0 and 0xf0 would otherwise allow overlong forms,
  // 0xed surrogates, and 0xf4 values above U+10FFFF. 0xc0 and 0xc1 start only overlong forms, so
  // the first test leaves them out.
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
  // Must come before p[1] is read: a sequence cut off by the end of the text counts as invalid.
  if (static_cast<size_t>(end - p) < length) return 0;
  if (p[1] < lowest || p[1] > highest) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(p[i])) return 0;
    // Each following byte adds six bits. For e2 80 ae the value goes 0x2, 0x80, 0x202e, which
    // is_hidden_code_point then catches.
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
    // Caught before visible_char, which would show it as "^J". The indent keeps the text after it
    // from looking like a new server line.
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

void write_field(const char* field, FILE* out) { write_visible(field, field + strlen(field), out); }

// A chat or action line: the sender stands out, the text keeps the
// terminal's own colour. Returns false when the text has neither form.
bool print_spoken_line(const char* text, size_t length, int class_value, bool reverse, FILE* out) {
  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  bool action = class_value == MESSAGE_ACTION;
  int split = action ? split_action_line(text, tag, sizeof tag, sender, sizeof sender, &rest)
                     : split_chat_line(text, tag, sizeof tag, sender, sizeof sender, &rest);
  // Nothing has been written up to here, so the caller can still print the line in the plain way.
  if (!split) return false;
  if (reverse) fputs(sgr("7"), out);
  write_field(tag, out);
  fputs(action ? " * " : " ", out);
  fputs(sgr(reverse ? "1;33;7" : "1;33"), out);
  write_field(sender, out);
  // Code 0 clears reverse video along with the bold yellow, so a reversed line has to switch it on
  // again for the rest.
  fputs(sgr(reverse ? "0;7" : "0"), out);
  if (!action) fputs(":", out);
  // Ends at text + length and not at the first NUL, so that what follows a NUL byte inside the
  // line is shown too.
  write_visible(rest, text + length, out);
  if (reverse) fputs(sgr("0"), out);
  fputs("\n", out);
  return true;
}

}  // namespace

void display_set_colour(bool on) { colour_on = on; }
bool display_colour() { return colour_on; }

const char* sgr(const char* code) {
  // The empty string lets callers write the result without asking whether colours are on.
  if (!colour_on) return "";
  snprintf(sgr_text, sizeof sgr_text, "\033[%sm", code);
  return sgr_text;
}

int split_chat_line(const char* text, char* tag, size_t tag_size, char* sender,
                    size_t sender_size, const char** rest) {
  // Clearing both fields first makes them empty on each return of 0, and supplies the NUL after
  // the memcpy calls below.
  memset(tag, 0, tag_size);
  memset(sender, 0, sender_size);
  *rest = nullptr;
  if (text[0] != '[') return 0;
  const char* bracket = strchr(text, ']');
  const char* colon = strchr(text, ':');
  // The first "]" must come before the first ":". In "[dev] bob: hi" they are at 4 and 9, so the
  // tag is "[dev]", the sender starts at 6 and is 3 long. "[a:b] bob: hi" is refused.
  if (!bracket || !colon || bracket > colon || bracket[1] != ' ') return 0;
  size_t tag_len = static_cast<size_t>(bracket - text) + 1;
  // A longer tag would not fit its field: such a text is shown plain.
  if (tag_len > chat_field_max || tag_len >= tag_size) return 0;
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

int split_action_line(const char* text, char* tag, size_t tag_size, char* sender,
                      size_t sender_size, const char** rest) {
  memset(tag, 0, tag_size);
  memset(sender, 0, sender_size);
  *rest = nullptr;
  if (text[0] != '[') return 0;
  const char* bracket = strchr(text, ']');
  // Matching all three characters also guarantees that bracket + 4 is still inside the text, at
  // worst on its NUL.
  if (!bracket || strncmp(bracket + 1, " * ", 3) != 0) return 0;
  size_t tag_len = static_cast<size_t>(bracket - text) + 1;
  if (tag_len > chat_field_max || tag_len >= tag_size) return 0;
  const char* sender_start = bracket + 4;
  const char* sender_end = strchr(sender_start, ' ');
  // A sender with nothing after it is allowed: "[dev] * bob" leaves *rest at the NUL. For "[dev] *
  // bob waves" it is " waves", blank included.
  if (!sender_end) sender_end = sender_start + strlen(sender_start);
  size_t sender_len = static_cast<size_t>(sender_end - sender_start);
  if (sender_len == 0 || sender_len > chat_field_max || sender_len >= sender_size) return 0;
  memcpy(tag, text, tag_len);
  memcpy(sender, sender_start, sender_len);
  *rest = sender_end;
  return 1;
}

int message_class(const char* text, bool before_chat) {
  // The order matters: "[PM from bob] x: hi" would also split as a chat line with the tag "[PM
  // from bob]", so the private prefixes are tried before the shapes.
  if (begins_with_any(text, private_prefixes)) return MESSAGE_PRIVATE;
  if (begins_with_any(text, history_prefixes)) return MESSAGE_HISTORY;
  if (is_server_notice(text, before_chat)) return MESSAGE_SYSTEM;
  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  if (split_chat_line(text, tag, sizeof tag, sender, sizeof sender, &rest)) {
    if (is_presence(sender, rest, join_texts)) return MESSAGE_JOIN;
    if (is_presence(sender, rest, leave_texts)) return MESSAGE_LEAVE;
    return MESSAGE_CHAT;
  }
  if (split_action_line(text, tag, sizeof tag, sender, sizeof sender, &rest)) return MESSAGE_ACTION;
  return MESSAGE_PLAIN;
}

bool names_user(const char* text, const char* name) {
  size_t name_length = strlen(name);
  if (name_length == 0) return false;
  for (const char* p = text; *p; ++p) {
    bool starts_word = p == text || !is_word_char(static_cast<unsigned char>(p[-1]));
    // The comparison cannot run past the text: its NUL differs from any character of name and
    // stops it. So p[name_length] below is at most that NUL.
    if (!starts_word || !same_ignoring_case(p, name, name_length)) continue;
    // A match inside a longer word does not end the search. For "bob" in "Bobby, bob!" the first
    // hit is followed by "b" and skipped; the second is followed by "!" and counts.
    if (!is_word_char(static_cast<unsigned char>(p[name_length]))) return true;
  }
  return false;
}

size_t visible_char(const char** p, const char* end, char* out) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(*p);
  const unsigned char* stop = reinterpret_cast<const unsigned char*>(end);
  // Reads a byte without a test, so the caller must make sure that *p is before end.
  unsigned char c = *at;
  size_t consumed = 1;
  int length;
  if ((c < 0x20 && c != '\t') || c == 0x7f) {
    // Adding 0x40 gives the caret letter: 0x1b becomes "^[" and NUL becomes "^@". DEL has no such
    // partner and gets "?".
    length = snprintf(out, visible_char_size, "^%c", c == 0x7f ? '?' : c + 0x40);
  } else if (c < 0x80) {
    out[0] = static_cast<char>(c), out[1] = '\0', length = 1;
  } else {
    unsigned code_point = 0;
    size_t sequence = utf8_sequence(at, stop, &code_point);
    // Only this one byte is consumed, so reading resumes at the next: c3 28 gives "<C3>" and then
    // "(".
    if (sequence == 0) {
      // Not UTF-8: shown by its value, so that two different lines never look the same.
      length = snprintf(out, visible_char_size, "<%02X>", c);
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
    // The >= keeps a byte for the NUL. With out_size 4, "ab" and an escape byte would need 2 + 2
    // characters, so out ends as "ab".
    if (used + length >= out_size) {
      // Stepping back leaves p short of end even when the last character is the one that did not
      // fit, so the result is 0.
      p = before;
      break;
    }
    memcpy(out + used, form, length);
    used += length;
  }
  out[used] = '\0';
  return p == end;
}

int print_server_line(const char* text, size_t length, const line_look& look, FILE* out) {
  int class_value = look.class_value ? look.class_value : message_class(text);
  fputs(look.stamp, out);
  // A later piece of a long line is not split, since something like "[x] y: z" in its middle would
  // pass for a new chat line.
  if (look.continuation) {
    fputs(continuation_indent, out);
  } else if ((class_value == MESSAGE_CHAT || class_value == MESSAGE_ACTION) &&
             print_spoken_line(text, length, class_value, look.reverse, out)) {
    return class_value;
  }
  const char* colour = class_colour(class_value);
  if (look.reverse) fputs(sgr("7"), out);
  if (colour) fputs(sgr(colour), out);
  write_visible(text, text + length, out);
  // One reset ends both reverse video and colour. It goes out before the "\n", so neither carries
  // over to the next line.
  if (colour || look.reverse) fputs(sgr("0"), out);
  fputs("\n", out);
  return class_value;
}

void print_colored_message(const char* text) {
  print_server_line(text, strlen(text), line_look{}, stdout);
}

void format_stamp(char* out, size_t out_size) {
  time_t now = time(nullptr);
  // A local struct filled by localtime_r avoids the static one that localtime shares.
  struct tm local {};
  localtime_r(&now, &local);
  strftime(out, out_size, "%H:%M ", &local);
}
