// The interactive loop after login: the prompt, the local commands and the receiver thread.
#pragma once

#include <mutex>

extern char current_room[32];   // room name the prompt shows; empty means "lobby"
extern std::mutex room_mutex;    // guards current_room and every drawing of the prompt
extern std::mutex socket_mutex;  // held around each send with its notice and failure text

// Draws the prompt with current_room (or "lobby") and flushes standard
// output. Takes room_mutex; must not be called with it held.
void show_prompt();

// Body of the receiver thread (its argument is unused): shows every server
// text and redraws the prompt, until the connection ends; then prints the
// disconnect text and the prompt once (unless the user is leaving) and
// returns null.
void* receive_messages(void* unused);

// Prints the help text, with no line end added.
void print_help();

// Clears the terminal line that holds the prompt and what was typed on it.
void clear_input_line();

// Starts the receiver thread on client_socket and reads and sends lines until
// "/quit" or end of input; then stops the receiver without a disconnect
// text, closes the connection and ends the program with status 0. Ends it with status 1 when the receiver cannot be started.
[[noreturn]] void run_interactive_loop();
