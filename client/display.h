// Shows server texts on the terminal: colour classes, chat-line split, repeat filter, safe printing.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <mutex>

// A server text as one receive brings it: at most 1023 characters and a NUL.
constexpr size_t display_text_size = 1024;
// Room for a display text whose every byte is written as two visible ones.
constexpr size_t printable_text_size = 2 * (display_text_size - 1) + 1;
// Tag and sender fields of a chat line: at most 63 characters and a NUL.
constexpr size_t chat_field_size = 64;

// Colour classes, in the order they are tested.
enum message_class_id {
  MESSAGE_SYSTEM = 1,   // magenta: login replies, greetings, room lists, errors
  MESSAGE_JOIN = 2,     // green: someone arrived
  MESSAGE_LEAVE = 3,    // red: someone left
  MESSAGE_PRIVATE = 4,  // bold yellow: private-message lines
  MESSAGE_CHAT = 5,     // "[room] sender: text", sender highlighted
  MESSAGE_PLAIN = 6,    // white: everything else
};

extern char last_printed[display_text_size];  // last text shown, line ends removed
extern time_t last_print_ts;                  // wall-clock second it was last shown
extern std::mutex print_mutex;                // guards last_printed and last_print_ts

// Removes every "\r" and "\n" at the end of text, stopping at the first
// other character from the end.
void strip_line_ends(char* text);

// Returns the colour class (a message_class_id) of an already stripped text.
// Pure: reads nothing but its argument.
int message_class(const char* text);

// Splits "[tag] sender:rest". On success returns 1, fills tag (the text up to
// and including the first "]") and sender (from two past the "]" to just
// before the first ":", 1 to 63 characters), and points *rest just past that
// ":". Returns 0 when the text is no chat line (a tag longer than 63
// characters included); tag and sender are then empty and *rest is null.
// Both fields must hold at least chat_field_size bytes. Pure.
int split_chat_line(const char* text, char* tag, size_t tag_size, char* sender,
                    size_t sender_size, const char** rest);

// Writes text into out with every control byte except "\n" and "\t" shown as
// a caret pair ("^[" for ESC, "^A" for 0x01, "^?" for DEL), so that no text
// can steer the terminal. Always NUL-terminates; never splits a caret pair.
// Returns 1 when the whole text fit, 0 when it was cut. An out of
// printable_text_size bytes holds any display text. Pure.
int make_printable(const char* text, char* out, size_t out_size);

// Shows one server text as one coloured line on out, unless the repeat filter
// drops it (the same text as the last one shown, at most 2 seconds after it
// was shown, at clock reading now). Takes print_mutex for the filter only,
// never while printing; must not be called with print_mutex held.
void print_colored_message_at(const char* text, time_t now, FILE* out);

// The same on standard output with the wall clock.
void print_colored_message(const char* text);

// Forgets the last text shown, as at program start. Takes print_mutex.
void repeat_filter_reset();
