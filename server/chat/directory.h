// The users online: every admitted session by user name, for admission
// limits and private messages. Shared by every loop; one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/rooms.h"

class user_directory {
 public:
  enum class admit_status { admitted, server_full, too_many_sessions };

  // Admits a session of name when fewer than max_clients sessions are in and
  // name has fewer than max_sessions. Takes the directory's lock.
  admit_status admit(const member_ref& session, size_t max_clients, size_t max_sessions);

  // Takes the session out. Takes the directory's lock.
  void remove(const member_ref& session);

  // Hands line to every session of name (exact bytes) through router.
  // Returns how many there were. Takes the directory's lock; wakes after it.
  size_t send_to_user(const std::string& name, const std::shared_ptr<const std::string>& line,
                      line_router& router);

  size_t online() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<member_ref>> sessions_;  // by user name
  size_t count_ = 0;                                                   // sessions in all
};
