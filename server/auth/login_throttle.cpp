// The failed-login throttle: owns the bounded tables of failing addresses
// and accounts and decides how long each LOGIN answer is held back.
#include "auth/login_throttle.h"

#include <algorithm>

login_throttle::login_throttle(size_t table_size)
    : addresses_(ADDRESS_THROTTLE_RULE, table_size), accounts_(ACCOUNT_THROTTLE_RULE, table_size) {}

login_verdict login_throttle::answer(const peer_key& address, const std::string& account,
                                     login_outcome outcome, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  login_verdict verdict;
  // Taken before the failure is noted, so that the failure that starts the
  // throttle is answered at once, like the address's.
  verdict.hold_ms = accounts_.take_hold(account, now_ms);
  if (outcome == login_outcome::wrong_password) verdict.account_started = accounts_.note_failure(account, now_ms);
  if (outcome == login_outcome::wrong_password || outcome == login_outcome::unknown_name) {
    const int64_t address_hold = addresses_.take_hold(address, now_ms);
    verdict.address_started = addresses_.note_failure(address, now_ms);
    verdict.hold_ms = std::max(verdict.hold_ms, address_hold);
  }
  return verdict;
}

int64_t login_throttle::address_failure(const peer_key& address, int64_t now_ms, bool* started) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t hold = addresses_.take_hold(address, now_ms);
  const bool did_start = addresses_.note_failure(address, now_ms);
  if (started) *started = did_start;
  return hold;
}

bool login_throttle::address_is_throttled(const peer_key& address, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.is_active(address, now_ms);
}

bool login_throttle::account_is_throttled(const std::string& account, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_.is_active(account, now_ms);
}

size_t login_throttle::address_entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_.size();
}

size_t login_throttle::account_entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_.size();
}
