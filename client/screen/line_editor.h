// The chat prompt on a terminal: GNU readline through its callback
// interface. Readline's state is global: every function here runs on the
// client's one thread.
#pragma once

#include <cstddef>

// Called with each finished line of length bytes (which the callee must not
// keep; of a line over typed_line_max bytes only the first typed_line_max + 1
// are there), or with null at the end of input. It may end the program:
// readline's own copy of the line is freed before it is called.
typedef void (*typed_line_handler)(const char* line, size_t length);

// Sets readline up on standard input and output and draws the prompt for
// room. Readline handles no signals itself: the loop does. Returns 1.
int editor_start(const char* room, typed_line_handler handler);

// Reads what the terminal has for readline; calls the handler when a line
// is finished. Call when standard input is readable.
void editor_read();

// Draws the prompt anew for room (a server join reply moved the user).
void editor_set_room(const char* room);

// Around output while the user may be typing: the first call clears the
// input line from the screen (its text and cursor stay in readline), the
// end draws prompt, text and cursor again as they were. Nested calls are one.
void editor_output_begin();
void editor_output_end();

// Whether Enter ends a line (true, the start) or leaves it in the input
// line untouched (while there is no connection); "/quit" and "/help" are
// ended either way.
void editor_set_accepting(bool accept);

// Takes the window size anew after a SIGWINCH and draws the prompt and the
// input line cleanly at the new width.
void editor_resize();

// Around a stop by the shell (Ctrl-Z): the terminal goes back to its own
// settings, and on return to readline's, with prompt and input drawn again.
void editor_suspend();
void editor_resume();

// Puts the terminal back as it was and forgets the history. Idempotent.
void editor_stop();
