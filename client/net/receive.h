// Cuts the bytes that the server sends into lines, however the receives fall.
#pragma once

#include <cstddef>

// The longest line kept whole: a member list of a full room fits. A longer
// line is shown in pieces, each later piece as a continuation.
constexpr size_t receive_line_size = 32768;

// What the assembler hands on: one line without its "\n" (and without one
// "\r" before it). text[length] is NUL; the line may hold NUL bytes.
// continues is 1 when the line is the rest of an overlong line whose start
// was handed on already.
struct received_line {
  const char* text;
  size_t length;
  int continues;
};

// Called once per line, in order; context is what the caller passed.
typedef void (*line_sink)(const received_line& line, void* context);

// The bytes of the line being received. Plain data: zero it to start.
struct line_assembler {
  char data[receive_line_size];  // the unfinished line, NUL after the used bytes
  size_t used;                   // bytes of it
  int continues;                 // 1 when its start was handed on already (it was overlong)
  int tail_shown;                // 1 after a tail was handed on, until the next line end
};

// Appends bytes and hands on every line they complete, in order.
void assembler_take(line_assembler* assembler, const char* bytes, size_t length, line_sink sink,
                    void* context);

// 1 when bytes of an unfinished line wait.
int assembler_has_tail(const line_assembler* assembler);

// Hands on the unfinished line as it is (nothing more came for a while, or
// the connection ended). A server that ends no texts parts them by time, so
// what comes later is a line of its own; a "\n" right behind the tail only
// ends it.
void assembler_flush_tail(line_assembler* assembler, line_sink sink, void* context);
