// Successful registrations per address over a sliding hour, with the
// reservations that keep racing REGISTERs from one address within the limit.
#include "limits/registration_limits.h"

#include <algorithm>

// Invalidates the iterator when it erases, so callers must not use it afterwards.
void registration_limiter::erase_if_empty(std::unordered_map<peer_key, history, peer_key_hash>::iterator at) {
  if (at->second.successes_ms.empty() && at->second.reserved == 0) histories_.erase(at);
}

// Each success is stored twice, in successes_ and in its address's history, both in time order.
// The front of successes_ is thus also the oldest entry of its address, and both are popped
// together. A success at 0 expires at exactly 3600000.
void registration_limiter::expire(int64_t now_ms) {
  latest_ms_ = std::max(latest_ms_, now_ms);
  while (!successes_.empty() && latest_ms_ - successes_.front().first >= REGISTRATION_WINDOW_MS) {
    const auto found = histories_.find(successes_.front().second);
    if (found != histories_.end() && !found->second.successes_ms.empty()) {
      found->second.successes_ms.pop_front();
      erase_if_empty(found);
    }
    successes_.pop_front();
  }
}

bool registration_limiter::reserve(const peer_key& address, int limit, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(now_ms);
  history& h = histories_[address];
  // Open reservations count as if they had succeeded: with limit 3, two successes and one
  // reservation refuse the next REGISTER.
  if (static_cast<int64_t>(h.successes_ms.size()) + h.reserved >= limit) {
    erase_if_empty(histories_.find(address));
    return false;
  }
  ++h.reserved;
  return true;
}

void registration_limiter::commit(const peer_key& address, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(now_ms);
  history& h = histories_[address];
  // The place moves from reserved to the successes, so the total against the limit stays the same.
  if (h.reserved > 0) --h.reserved;
  // Stores latest_ms_, not now_ms, which may be older if another thread got the lock first;
  // expire() looks only at the front and needs sorted times.
  h.successes_ms.push_back(latest_ms_);
  successes_.emplace_back(latest_ms_, address);
}

void registration_limiter::cancel(const peer_key& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = histories_.find(address);
  if (found == histories_.end() || found->second.reserved == 0) return;
  --found->second.reserved;
  erase_if_empty(found);
}

int registration_limiter::counted(const peer_key& address, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(now_ms);
  const auto found = histories_.find(address);
  return found == histories_.end() ? 0 : static_cast<int>(found->second.successes_ms.size()) + found->second.reserved;
}

size_t registration_limiter::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return histories_.size();
}
