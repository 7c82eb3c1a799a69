// The gate in front of a throttled address's handshakes: while such an
// address is owed two answers (held back, or still being checked), its
// further connections are not read at all. Were only the failures slowed, a
// guesser that sends without waiting could take a missing quick answer for a
// failure and go on at the speed of the password check. Shared by every
// worker; one lock.
#pragma once

#include <mutex>
#include <unordered_map>

#include "limits/peer_key.h"

class login_gate {
 public:
  // An answer is now owed to key (a LOGIN of a throttled address went to be
  // checked) or no longer (it went out).
  void owe(const peer_key& key);
  void settle(const peer_key& key);

  // True while a handshake from key must wait unread. throttled tells whether
  // the throttle holds key's answers back now.
  bool is_closed_for(const peer_key& key, bool throttled) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<peer_key, int, peer_key_hash> owed_;  // answers owed per address
  int total_ = 0;                                                // owed in all
};
