// Line framing of what the server sends: lines end in "\n", receives fall anywhere.
#include "net/receive.h"

namespace {

void hand_on(line_assembler* assembler, line_sink sink, void* context) {
  assembler->data[assembler->used] = '\0';
  received_line line{assembler->data, assembler->used, assembler->continues};
  sink(line, context);
  assembler->used = 0;
}

}  // namespace

void assembler_take(line_assembler* assembler, const char* bytes, size_t length, line_sink sink,
                    void* context) {
  for (size_t i = 0; i < length; ++i) {
    char c = bytes[i];
    if (c == '\n') {
      // A line of "\r\n" loses its "\r" too; a "\r" shown early stays shown.
      if (assembler->used > 0 && assembler->data[assembler->used - 1] == '\r') --assembler->used;
      // A line whose every byte went out early ends with nothing more to show.
      int shown_already = assembler->continues || assembler->tail_shown;
      if (assembler->used > 0 || !shown_already) hand_on(assembler, sink, context);
      assembler->continues = 0;
      assembler->tail_shown = 0;
      continue;
    }
    // Full: the piece so far goes out, and the line goes on as its continuation.
    if (assembler->used == receive_line_size - 1) {
      hand_on(assembler, sink, context);
      assembler->continues = 1;
    }
    assembler->data[assembler->used++] = c;
  }
}

int assembler_has_tail(const line_assembler* assembler) { return assembler->used > 0; }

void assembler_flush_tail(line_assembler* assembler, line_sink sink, void* context) {
  if (assembler->used == 0) return;
  hand_on(assembler, sink, context);
  assembler->continues = 0;
  assembler->tail_shown = 1;
}
