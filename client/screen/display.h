// Shows server lines on the terminal: classes by structure, colours (when
// wanted), highlights, and the visible form of every control. Used by the
// client's one thread only.
#pragma once

#include <cstddef>
#include <cstdio>

// Tag and sender fields of a chat line: at most 63 characters and a NUL.
constexpr size_t chat_field_size = 64;
// The longest visible form of one character: "<U+202E>" and a NUL.
constexpr size_t visible_char_size = 12;

// Classes of server lines.
enum message_class_id {
  MESSAGE_SYSTEM = 1,   // magenta: the server's own texts (replies, lists, refusals, "*** ")
  MESSAGE_JOIN = 2,     // green: "[r] NAME: NAME joined the chat|room"
  MESSAGE_LEAVE = 3,    // red: "[r] NAME: NAME left the chat|room"
  MESSAGE_PRIVATE = 4,  // bold yellow: lines that begin "[PM from " or "[PM to "
  MESSAGE_CHAT = 5,     // "[room] sender: text", sender highlighted
  MESSAGE_PLAIN = 6,    // everything else, in the terminal's own colour
  MESSAGE_ACTION = 7,   // "[room] * sender text", sender highlighted
  MESSAGE_HISTORY = 8,  // a line of a history replay, dimmed
};
constexpr int message_class_last = MESSAGE_HISTORY;

// Colours on or off for everything the client prints (default on). Set
// once at the start: off when standard output is no terminal or NO_COLOR
// is set to anything but the empty string.
void display_set_colour(bool on);
bool display_colour();
// The escape sequence for an SGR code such as "35" or "1;31", or "" when
// colours are off. The pointer stays valid until the next call.
const char* sgr(const char* code);

// The class of one line on its own. before_chat is true until the first
// chat or action line has been shown: only then does "Welcome, " open a
// server notice. A user's text never decides a class. Pure.
int message_class(const char* text, bool before_chat = true);

// Splits "[tag] sender:rest" (a blank right after "]"). On success returns
// 1, fills tag (the text up to and including the first "]") and sender
// (from two past the "]" to just before the first ":", 1 to 63 characters,
// no blank), and points *rest just past that ":". Returns 0 when the text
// is no chat line; tag and sender are then empty and *rest is null. Both
// fields must hold at least chat_field_size bytes. Pure.
int split_chat_line(const char* text, char* tag, size_t tag_size, char* sender,
                    size_t sender_size, const char** rest);

// Splits "[tag] * sender text" the same way; *rest points at the blank
// after sender (or the end). Returns 0 when the text is no action line. Pure.
int split_action_line(const char* text, char* tag, size_t tag_size, char* sender,
                      size_t sender_size, const char** rest);

// True when text holds name as a whole word (neighbours that are no ASCII
// letter, digit or "_"), in any case. Pure.
bool names_user(const char* text, const char* name);

// Writes the visible form of the character that starts at *p (before end)
// into out (visible_char_size bytes) and moves *p past it. C0 controls and
// DEL become caret pairs ("^[", "^?"; "\t" stays), C1 controls and the
// bidirectional controls U+202A-U+202E and U+2066-U+2069 become "<U+XXXX>",
// and every byte that is no part of valid UTF-8 becomes "<XX>"; all other
// UTF-8 is copied as it is. Returns the length written. Pure.
size_t visible_char(const char** p, const char* end, char* out);

// Writes text into out in its visible form (see visible_char), never
// splitting one character's form. Always NUL-terminates. Returns 1 when the
// whole text fit, 0 when it was cut. Pure.
int make_printable(const char* text, char* out, size_t out_size);

// How one line is to be shown.
struct line_look {
  int class_value = 0;        // a message_class_id; 0: the line decides (as message_class)
  bool continuation = false;  // the rest of a line shown before: indented by two blanks
  bool reverse = false;       // the whole line in reverse video (it names the user)
  const char* stamp = "";     // put in front, "HH:MM " or ""
};

// Shows one server line of length bytes (text[length] is NUL; the line may
// hold NUL bytes, shown as "^@") on out as one line ending in "\n", in its
// class's colours when colours are on. A "\n" inside the text starts a new
// terminal line indented by two blanks, so that nothing inside a text can
// look like a line of its own. Returns the class used.
int print_server_line(const char* text, size_t length, const line_look& look, FILE* out);

// The same for a NUL-terminated text on standard output, a line on its own.
void print_colored_message(const char* text);

// Writes the local time as "HH:MM " into out (at least 7 bytes).
void format_stamp(char* out, size_t out_size);
