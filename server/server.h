// The server process: start-up, accept loop, admission and shutdown; owns the
// client slot table and the server's one lock.
#pragma once

#include <ctime>
#include <cstddef>
#include <mutex>

#include "common/protocol.h"

// One logged-in user. sock 0 marks a free slot.
struct client_slot {
  int sock;                  // connected socket; 0 when the slot is free
  char username[NAME_SIZE];  // from the LOGIN line; written only at admission
  char current_room[NAME_SIZE];  // room the user's chat lines go to
  int is_admin;              // may create rooms while room creation is off
  time_t connected_at;       // time of admission
  int message_count;         // session lines counted in the current rate window
  time_t rate_window_start;  // start of the current rate window
  int rate_limit_logged;     // the window's first refused line was logged; the
                             // session clears it with the window's first count
  int gone;  // its send queue failed or overflowed and the connection is
             // being shut down; the session thread still owns (and will
             // close) the descriptor
  int ends_lines;  // the handshake ended in "\n": the peer frames its lines
  int handshake_cut;  // the handshake line ran past 105 bytes: its rest (a
                      // password's tail, perhaps) is no message
};

extern client_slot clients[MAX_CLIENTS];  // the slot table, all free at start
extern std::mutex clients_mutex;          // the one lock; not recursive

// A member is live while its connection is open and its send queue has not
// marked it gone. The caller holds clients_mutex.
inline int slot_is_live(const client_slot* slot) { return slot->sock > 0 && !slot->gone; }

// Copies at most size-1 characters of src into dst, zero-fills the rest and
// always terminates. Does nothing when dst or src is null or size is 0.
void safe_strcpy(char* dst, const char* src, size_t size);

// Runs the server in the working directory; returns the exit status.
int server_main();
