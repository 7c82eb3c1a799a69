// The count of existing rooms that each user has created.
#include "limits/room_quota.h"

// The check and the increment share one lock, so two threads cannot both take the last place: with
// limit 3 and count 2, one call makes it 3 and the next is refused.
bool room_quota::acquire(const std::string& user, int limit, bool is_admin) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(user);
  const int rooms = found == counts_.end() ? 0 : found->second;
  if (!is_admin && rooms >= limit) return false;
  ++counts_[user];
  return true;
}

// A user without an entry is ignored, so the count never goes negative.
void room_quota::release(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(user);
  if (found == counts_.end()) return;
  if (--found->second == 0) counts_.erase(found);
}

// Looks up with find, since operator[] would insert a zero entry.
int room_quota::count(const std::string& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(user);
  return found == counts_.end() ? 0 : found->second;
}

size_t room_quota::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.size();
}
