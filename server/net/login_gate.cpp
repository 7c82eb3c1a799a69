// Answers owed to throttled addresses, and the gate they close.
#include "net/login_gate.h"

namespace {

constexpr int OWED_PER_ADDRESS = 2;  // answers one throttled address may be owed at once
constexpr int OWED_IN_ALL = 128;     // answers owed at once, over every address

}  // namespace

void login_gate::owe(const peer_key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++owed_[key];
  ++total_;
}

void login_gate::settle(const peer_key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = owed_.find(key);
  if (found == owed_.end()) return;
  --total_;
  if (--found->second == 0) owed_.erase(found);
}

bool login_gate::is_closed_for(const peer_key& key, bool throttled) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (total_ == 0) return false;
  auto found = owed_.find(key);
  if (found != owed_.end() && found->second >= OWED_PER_ADDRESS) return true;
  return total_ >= OWED_IN_ALL && throttled;
}
