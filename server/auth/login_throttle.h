// The failed-login throttle: per peer address, how long the answer to a
// failed LOGIN is held back. Pure bookkeeping on a clock the caller passes in;
// used by the main thread alone, so it takes no lock.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr int THROTTLE_FREE_FAILURES = 5;           // failures a minute answered at once
constexpr int64_t THROTTLE_WINDOW_MS = 60000;       // the minute of both rules
constexpr int64_t THROTTLE_FIRST_DELAY_MS = 1000;   // first held-back answer
constexpr int64_t THROTTLE_MAX_DELAY_MS = 10000;    // the doubling stops here
constexpr int THROTTLE_TABLE_SIZE = 1024;           // addresses remembered at once

// Whom a throttle entry stands for: an IPv4 address as its IPv6-mapped form,
// an IPv6 address by its first 64 bits (one end site), the rest zero.
struct peer_key {
  unsigned char bytes[16];
};

// The key of a peer address (AF_INET or AF_INET6); all zero for other
// families or null.
peer_key peer_key_of(const sockaddr* address);

// The key of the peer of a connected socket; all zero when it has none.
peer_key peer_key_of_socket(int fd);

// Writes the key as text into out (out_size bytes, always terminated): the
// dotted IPv4 address, or the IPv6 prefix followed by "/64".
void peer_key_format(const peer_key* key, char* out, size_t out_size);

// Records a failed LOGIN from key at now_ms (a monotonic clock in
// milliseconds). Returns how long its answer is held back: 0 while the
// address has not failed more than THROTTLE_FREE_FAILURES times within a
// minute, then 1 s, doubling with each failure up to 10 s. The throttle of
// an address ends once a minute passes without a failure from it. Sets
// *started (may be null) to 1 when this failure switched the throttle on,
// else to 0. A new address takes a free entry, or the one whose latest
// failure is oldest.
int64_t throttle_record_failure(const peer_key* key, int64_t now_ms, int* started);

// 1 while the answers to key's failures are held back at now_ms, else 0.
int throttle_is_active(const peer_key* key, int64_t now_ms);

// Forgets every address.
void throttle_clear();
