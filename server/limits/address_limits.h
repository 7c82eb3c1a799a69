// Per peer address (an IPv4 address or an IPv6 /56): how many connections
// wait for their handshake answer and how many sessions are logged in.
// Every member function takes the object's own mutex, so any thread may call
// it; an address is forgotten once both its counts are zero.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "limits/peer_key.h"

class address_limits {
 public:
  address_limits() = default;
  address_limits(const address_limits&) = delete;
  address_limits& operator=(const address_limits&) = delete;

  // Counts one more connection of address whose handshake is not yet
  // answered, when fewer than limit (max_pending_per_address) are. Returns
  // false otherwise, counting nothing: the caller closes the new
  // connection at once and leaves every other one alone.
  bool pending_acquire(const peer_key& address, int limit);
  // Uncounts one, once its handshake is answered or it closes.
  void pending_release(const peer_key& address);

  // Counts one more logged-in session of address, when fewer than limit
  // (max_sessions_per_address) are. Returns false otherwise, counting
  // nothing: the caller answers "Too many connections from your address\n".
  bool session_acquire(const peer_key& address, int limit);
  // Uncounts one, when the session ends.
  void session_release(const peer_key& address);

  int pending(const peer_key& address);   // pending handshakes counted now
  int sessions(const peer_key& address);  // sessions counted now
  size_t entries();                       // addresses held now

 private:
  struct counts {
    int pending = 0;
    int sessions = 0;
  };
  bool acquire(const peer_key& address, int counts::*which, int limit);
  void release(const peer_key& address, int counts::*which);

  std::mutex mutex_;  // guards counts_
  std::unordered_map<peer_key, counts, peer_key_hash> counts_;  // only addresses with a count
};

// One count of an address_limits, given back when the holder goes: what a
// connection keeps for its pending handshake or its session. Move-only; the
// limits it was taken from must outlive it. Used by one thread at a time.
class address_ticket {
 public:
  enum kind { pending, session };

  address_ticket() = default;
  // Tries to take one count of kind for address; holds() tells whether it did.
  address_ticket(address_limits* limits, const peer_key& address, kind what, int limit);
  address_ticket(address_ticket&& other) noexcept;
  address_ticket& operator=(address_ticket&& other) noexcept;
  ~address_ticket() { reset(); }

  bool holds() const { return limits_ != nullptr; }
  void reset();  // gives the count back now, if it holds one

 private:
  address_limits* limits_ = nullptr;  // null: holds nothing
  peer_key address_;
  kind what_ = pending;
};
