// Shows server lines on the terminal: colour classes, chat-line split, safe printing.
#pragma once

#include <cstddef>
#include <cstdio>

// Tag and sender fields of a chat line: at most 63 characters and a NUL.
constexpr size_t chat_field_size = 64;
// The longest visible form of one character: "<U+202E>" and a NUL.
constexpr size_t visible_char_size = 12;

// Colour classes, in the order they are tested.
enum message_class_id {
  MESSAGE_SYSTEM = 1,   // magenta: login replies, greetings, room lists, member lists, errors
  MESSAGE_JOIN = 2,     // green: someone arrived
  MESSAGE_LEAVE = 3,    // red: someone left
  MESSAGE_PRIVATE = 4,  // bold yellow: private messages
  MESSAGE_CHAT = 5,     // "[room] sender: text", sender highlighted
  MESSAGE_PLAIN = 6,    // white: everything else
};

// Returns the colour class (a message_class_id) of one line. A line that
// begins with "[PM from " or "[PM to " is private whatever it holds; then
// the classes are tested in order. Pure: reads nothing but its argument.
int message_class(const char* text);

// Splits "[tag] sender:rest". On success returns 1, fills tag (the text up to
// and including the first "]") and sender (from two past the "]" to just
// before the first ":", 1 to 63 characters, no blank), and points *rest just past that
// ":". Returns 0 when the text is no chat line (a tag longer than 63
// characters included); tag and sender are then empty and *rest is null.
// Both fields must hold at least chat_field_size bytes. Pure.
int split_chat_line(const char* text, char* tag, size_t tag_size, char* sender,
                    size_t sender_size, const char** rest);

// Writes the visible form of the character that starts at *p (before end)
// into out (visible_char_size bytes) and moves *p past it. C0 controls and
// DEL become caret pairs ("^[", "^?"; "\t" stays), C1 controls and the
// bidirectional controls U+202A-U+202E and U+2066-U+2069 become "<U+XXXX>",
// a byte 0x80-0x9F that is no part of valid UTF-8 becomes "<XX>"; every other
// byte sequence is copied as it is. Returns the length written. Pure.
size_t visible_char(const char** p, const char* end, char* out);

// Writes text into out in its visible form (see visible_char), never
// splitting one character's form. Always NUL-terminates. Returns 1 when the
// whole text fit, 0 when it was cut. Pure.
int make_printable(const char* text, char* out, size_t out_size);

// Shows one server line of length bytes (text[length] is NUL; the line may
// hold NUL bytes, shown as "^@") on out as one coloured line ending in "\n".
// class_value 0: a line of its own, which decides its class. Another
// message_class_id: the line continues one shown before in that class (a
// later piece of an overlong line, an item of a room list); it is shown in that
// class's colour, indented by two blanks. A "\n" inside the text starts a
// new terminal line indented the same way, so that nothing inside a text can
// look like a line of its own. Returns the class used.
int print_server_line(const char* text, size_t length, int class_value, FILE* out);

// The same for a NUL-terminated text on standard output.
void print_colored_message(const char* text);
