// The send queues: every byte that the server sends to an admitted user goes
// through that user's queue, written to the socket by its one writer thread.
//
// Locks, always taken in this order: clients_mutex, then one queue's own
// lock, then one writer's list lock. A writer never takes clients_mutex, and
// it never holds a queue's lock while it is inside send: it takes the queued
// bytes out under that lock and sends them without it.
//
// Life of a queue: send_queue_attach at admission (the acceptor, under
// clients_mutex); appends while the slot is live; send_queue_detach at the
// end of the session, before the session closes the descriptor. Detaching
// waits until the writer has left the descriptor, so no writer ever sends on
// a number that the acceptor has given to a new connection.
#pragma once

#include <cstddef>

#include "server.h"

// Appends length bytes of data to the slot's send queue. Never waits for the
// peer. Returns 1 when queued, 0 when the slot is not live (nothing queued).
// A member whose queued bytes would pass config.max_send_queue is dropped
// instead: its queue is freed, the slot marked gone, and its writer shuts the
// connection down (so its session ends) and logs WARN "Send queue of %s
// exceeded"; 0 is returned. A queue whose connection failed also gives 0 and
// marks the slot gone. Wakes the slot's writer at once when it sleeps (at
// most one system call). The caller holds clients_mutex, which orders what
// members of one room get.
int queue_text_locked(client_slot* slot, const char* data, size_t length);

// queue_text_locked for a NUL-terminated text, taking clients_mutex itself;
// the caller must not hold it.
int queue_text(client_slot* slot, const char* text);

// queue_text_locked without the wake: for loops over many members under
// clients_mutex, which then make no system call per member. The caller must
// call send_queue_wake once it has released clients_mutex.
int queue_line_locked(client_slot* slot, const char* data, size_t length);

// Wakes the writers that this thread's queue_line_locked calls left asleep.
// Call without clients_mutex.
void send_queue_wake();

// Gives the slot a fresh, empty queue on its descriptor slot->sock and
// registers the descriptor with the slot's writer. Returns 1, or 0 when the
// writers do not run or the registration fails (the slot then gets nothing).
// The caller holds clients_mutex; slot->sock is set.
int send_queue_attach(client_slot* slot);

// Ends the slot's queue: what is still queued is dropped, and once the writer
// is out of send on the descriptor it is taken out of the writer's set. From
// then on no writer touches the descriptor; the caller closes it. Logs the
// WARN line of a drop that the writer had not logged yet. The caller must not
// hold clients_mutex.
void send_queue_detach(client_slot* slot);

// Waits, at most timeout_ms, until what is queued for the slot is written
// out, its socket is full (the peer does not read now) or its queue has
// ended; so that a peer that has stopped sending still gets its last replies
// before the session ends the queue. Returns 1 when settled, 0 when the time
// ran out. Holds no lock that appenders need for longer than a look at the
// queue; the caller must not hold clients_mutex.
int send_queue_flush(client_slot* slot, int timeout_ms);

// Starts the writer threads. Returns 1, or 0 after logging ERROR "Failed to
// start the writers". Called once before any queue is attached.
int send_queue_start();

// For the shutdown: from now until send_queue_stop nothing more is queued
// (appends return 0 and change nothing).
void send_queue_close_intake();

// Waits until what is queued is written out, at most timeout_ms. Returns 1
// when all queues are empty, 0 when the time ran out. Holds no lock that
// appenders need for longer than a look at one queue.
int send_queue_drain(int timeout_ms);

// Stops and joins the writer threads; queues keep what they hold, and take
// appends again. Does nothing for writers that do not run.
void send_queue_stop();
