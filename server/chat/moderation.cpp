// The mutes and when they run out.
#include "chat/moderation.h"

// Stores for each user the millisecond at which the mute ends; minutes_left compares it with now
// and erases it once past.
void mute_book::mute(const std::string& user, int minutes, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  until_ms_[user] = now_ms + static_cast<int64_t>(minutes) * 60000;
}

int mute_book::minutes_left(const std::string& user, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = until_ms_.find(user);
  if (found == until_ms_.end()) return 0;
  int64_t left = found->second - now_ms;
  if (left <= 0) {
    until_ms_.erase(found);
    return 0;
  }
  // 61000 ms left give 120999 / 60000 = 2.
  return static_cast<int>((left + 59999) / 60000);
}
