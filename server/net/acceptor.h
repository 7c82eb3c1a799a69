// The accept loop: pending handshakes, their replies, and admission of users.
#pragma once

// Accepts connections on listen_fd (non-blocking, listening) and answers the
// handshake of each as it arrives, admitting users to the slot table, until
// wake_fd becomes readable; then returns at once, leaving connections that
// are still pending or waiting for a held-back answer open. The answers to
// failed LOGINs of a throttled address are sent late, while everyone else is
// served on; such an address is not read while it is owed two of them. Runs
// on the main thread, the only thread that uses the account store. Takes
// clients_mutex itself; the caller must not hold it.
void acceptor_run(int listen_fd, int wake_fd);

// Shuts down both directions of every connection the acceptor still holds:
// those waiting for their handshake and those owed a held-back answer. Those
// handed over to sessions are in the slot table. Takes no lock. Only for the
// shutdown sequence, on the main thread.
void acceptor_shutdown_connections();
