// The users online and the delivery of private messages to their sessions.
#include "chat/directory.h"

#include <algorithm>

// Files the member_ref of each admitted session under its user name, with count_ as the sum of all
// the lists' lengths. admit appends an entry and remove finds it again by connection, both under
// mutex_. send_to_user walks the list of one name and posts the line to the loop of each session
// in it.
user_directory::admit_status user_directory::admit(const member_ref& session, size_t max_clients,
                                                   size_t max_sessions) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(session.name);
  if (found != sessions_.end() && found->second.size() >= max_sessions) {
    return admit_status::too_many_sessions;
  }
  if (count_ >= max_clients) return admit_status::server_full;
  sessions_[session.name].push_back(session);
  ++count_;
  return admit_status::admitted;
}

void user_directory::remove(const member_ref& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(session.name);
  if (found == sessions_.end()) return;
  auto& list = found->second;
  auto entry = std::find_if(list.begin(), list.end(),
                            [&](const member_ref& m) { return m.connection == session.connection; });
  if (entry == list.end()) return;
  list.erase(entry);
  --count_;
  // An empty list goes together with its key, or sessions_ would keep an entry for each name ever
  // admitted.
  if (list.empty()) sessions_.erase(found);
}

size_t user_directory::send_to_user(const std::string& name, const std::shared_ptr<const std::string>& line,
                                    line_router& router) {
  std::vector<int> wake;
  size_t reached = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(name);
    if (found == sessions_.end()) return 0;
    for (const member_ref& session : found->second) {
      if (router.post_direct_line(session.loop, session.connection, line)) wake.push_back(session.loop);
      ++reached;
    }
  }
  // The wakes follow the unlock, so a woken loop does not run into this lock still held.
  for (int loop : wake) router.wake(loop);
  return reached;
}

size_t user_directory::online() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}
