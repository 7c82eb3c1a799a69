// Line framing of what a peer sends: cuts received bytes into messages at
// "\n", keeping an unfinished line until the rest of it arrives.
#pragma once

#include <cstddef>

#include "common/protocol.h"

// Longest message handed on: a receive, or a line without its line end.
constexpr size_t LONGEST_LINE = SESSION_RECV_SIZE;

struct line_buffer {
  char tail[LONGEST_LINE + 2];  // an unfinished line: up to LONGEST_LINE bytes and a "\r"
  size_t tail_length;       // bytes of tail in use
  int ends_lines;           // the peer has sent a line end at least once
  int discarding;           // a too-long line is dropped up to its line end
};

// What line_buffer_feed found: a message (line, NUL-terminated, length bytes
// before the terminator, NUL bytes within counted) or a line longer than the
// limit (line null, length 0), which the caller answers with its notice.
typedef void (*line_handler)(void* context, const char* line, size_t length);

// Starts an empty buffer. ends_lines is 1 when the peer has already ended a
// line (its handshake did).
void line_buffer_init(line_buffer* buffer, int ends_lines);

// At the peer's orderly close: hands on its unfinished last line, if any,
// as the message it would have been with a line end.
void line_buffer_finish(line_buffer* buffer, size_t max_length, line_handler handler,
                        void* context);

// Drops what the peer sends up to its next line end, which from then on
// frames its lines: the rest of a line that was cut elsewhere.
void line_buffer_skip_line(line_buffer* buffer);

// Hands each message in the received bytes to handler, in order. Lines end at
// "\n"; one "\r" before it is removed. A peer that has never sent a line end
// keeps the rule "one receive is one message". Empty lines are passed over.
// Once it has, an unfinished
// last line waits in the buffer for the rest; a line of more than max_length
// bytes (LONGEST_LINE at most, counted without its line end) is reported as too
// long once, when its length is first known to pass, and its bytes are
// dropped up to the next line end. bytes holds length bytes and room for one
// more; it is changed in place, and handler may change the line it gets.
void line_buffer_feed(line_buffer* buffer, char* bytes, size_t length, size_t max_length,
                      line_handler handler, void* context);
