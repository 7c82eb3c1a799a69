// The send queues: every byte that the server sends to an admitted user goes
// through that user's queue, written to the socket by its one writer.
#pragma once

#include <cstddef>

#include "server.h"

// Appends length bytes of data to the slot's send queue. Never waits for the
// peer. Returns 1 when queued, 0 when the slot is not live (nothing queued).
// The caller holds clients_mutex, which orders what members of one room get.
int queue_text_locked(client_slot* slot, const char* data, size_t length);

// queue_text_locked for a NUL-terminated text, taking clients_mutex itself;
// the caller must not hold it.
int queue_text(client_slot* slot, const char* text);
