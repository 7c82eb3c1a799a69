// Per user, the rooms the user has created that still exist
// (max_rooms_per_user). Every member function takes the object's own mutex,
// so any thread may call it; a user is forgotten once the count is zero.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class room_quota {
 public:
  room_quota() = default;
  room_quota(const room_quota&) = delete;
  room_quota& operator=(const room_quota&) = delete;

  // Counts one more room created by user, when the user has fewer than
  // limit or is an administrator (counted too, never refused). Returns
  // false otherwise, counting nothing: the room is not made and the caller
  // answers "You have created too many rooms\n". Call it before the room
  // exists, and release if making it fails after all.
  bool acquire(const std::string& user, int limit, bool is_admin);
  // Uncounts one room of user, when a room it created goes away.
  void release(const std::string& user);

  int count(const std::string& user);  // rooms of user counted now
  size_t entries();                    // users held now

 private:
  std::mutex mutex_;  // guards counts_
  std::unordered_map<std::string, int> counts_;  // user name, exact -> rooms; never 0
};
