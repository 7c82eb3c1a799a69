// Server-wide mutes set by admins: the muted user's chat, "/me" and "/msg"
// lines are refused until the mute runs out. Shared by every loop; one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class mute_book {
 public:
  // Mutes user until now_ms + minutes.
  void mute(const std::string& user, int minutes, int64_t now_ms);
  // Whole minutes (rounded up) of the user's mute left at now_ms; 0 when not muted.
  int minutes_left(const std::string& user, int64_t now_ms);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int64_t> until_ms_;  // by user name; guarded by mutex_
};
