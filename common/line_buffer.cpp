// Line framing: lines that end in the received bytes are handed on in place;
// only an unfinished line is copied, into the buffer's tail.
#include "common/line_buffer.h"

#include <cstring>

namespace {

size_t limit_of(size_t max_length) {
  return (max_length == 0 || max_length > LONGEST_LINE) ? LONGEST_LINE : max_length;
}

// Ends a line of length bytes at text (line end not included): removes one
// "\r" and hands it on, or reports it as too long. An empty line says
// nothing and is passed over.
void finish_line(char* text, size_t length, size_t limit, line_handler handler, void* context) {
  if (length > 0 && text[length - 1] == '\r') --length;
  if (length == 0) return;
  text[length] = '\0';
  if (length > limit) {
    handler(context, nullptr, 0);
  } else {
    handler(context, text, length);
  }
}

// Adds an unfinished piece to the tail. A tail that can no longer be a line
// within the limit (a "\r" may still come before its line end) is reported
// at once and dropped up to its line end.
void keep_tail(line_buffer* buffer, const char* piece, size_t length, size_t limit,
               line_handler handler, void* context) {
  if (buffer->discarding) return;
  size_t total = buffer->tail_length + length;
  int too_long = total > limit + 1 ||
                 (total == limit + 1 && (length == 0 ? buffer->tail[total - 1] : piece[length - 1]) != '\r');
  if (too_long) {
    buffer->discarding = 1;
    buffer->tail_length = 0;
    handler(context, nullptr, 0);
    return;
  }
  memcpy(buffer->tail + buffer->tail_length, piece, length);
  buffer->tail_length = total;
}

}  // namespace

void line_buffer_init(line_buffer* buffer, int ends_lines) {
  buffer->tail_length = 0;
  buffer->ends_lines = ends_lines ? 1 : 0;
  buffer->discarding = 0;
}

void line_buffer_finish(line_buffer* buffer, size_t max_length, line_handler handler,
                        void* context) {
  if (!buffer->discarding && buffer->tail_length > 0) {
    finish_line(buffer->tail, buffer->tail_length, limit_of(max_length), handler, context);
  }
  buffer->tail_length = 0;
}

void line_buffer_skip_line(line_buffer* buffer) {
  buffer->ends_lines = 1;
  buffer->discarding = 1;
  buffer->tail_length = 0;
}

void line_buffer_feed(line_buffer* buffer, char* bytes, size_t length, size_t max_length,
                      line_handler handler, void* context) {
  size_t limit = limit_of(max_length);
  char* end = bytes + length;
  char* newline = static_cast<char*>(memchr(bytes, '\n', length));
  if (!newline && !buffer->ends_lines) {
    // One receive is one message; it is at most one receive long.
    if (length > limit) {
      handler(context, nullptr, 0);
      return;
    }
    bytes[length] = '\0';
    handler(context, bytes, length);
    return;
  }
  char* start = bytes;
  while (newline) {
    buffer->ends_lines = 1;
    size_t piece = static_cast<size_t>(newline - start);
    if (buffer->discarding) {
      buffer->discarding = 0;
    } else if (buffer->tail_length > 0) {
      keep_tail(buffer, start, piece, limit, handler, context);
      if (buffer->discarding) {
        buffer->discarding = 0;
      } else {
        finish_line(buffer->tail, buffer->tail_length, limit, handler, context);
      }
      buffer->tail_length = 0;
    } else {
      finish_line(start, piece, limit, handler, context);
    }
    start = newline + 1;
    newline = static_cast<char*>(memchr(start, '\n', static_cast<size_t>(end - start)));
  }
  if (start < end) keep_tail(buffer, start, static_cast<size_t>(end - start), limit, handler, context);
}
