// The room registry and each room's members, sequence and delivery.
#include "chat/rooms.h"

#include <cstdio>

#include "common/protocol.h"
#include "log/log.h"

namespace {

constexpr char FMT_ROOMS_LEFT_OUT[] = "... and %zu more rooms\n";
constexpr char MEMBER_SEPARATOR[] = ", ";

std::string format_room_line(const std::string& name, size_t members) {
  char line[NAME_SIZE + 48];
  snprintf(line, sizeof line, FMT_ROOM_LINE, name.c_str(), static_cast<int>(members));
  return line;
}

std::string rooms_left_out(size_t count) {
  char tail[64];
  snprintf(tail, sizeof tail, FMT_ROOMS_LEFT_OUT, count);
  return tail;
}

void log_room(const char* what, const std::string& name, const std::string& user) {
  std::string message = std::string(what) + name;
  if (!user.empty()) message += " by user " + user;
  server_log("ROOM", message.c_str());
}

}  // namespace

room::room(uint64_t room_id, std::string room_name, std::string password, int loops)
    : id(room_id), name(std::move(room_name)), password_(std::move(password)),
      loop_members_(static_cast<size_t>(loops), 0) {}

bool room::admits(const std::string& password) const {
  return password_.empty() || password_ == password;
}

void room::send_locked(const std::shared_ptr<const std::string>& line, uint64_t exclude,
                       std::vector<int>& wake) {
  ++seq_;
  for (size_t loop = 0; loop < loop_members_.size(); ++loop) {
    if (loop_members_[loop] == 0) continue;
    if (router_->post_room_line(static_cast<int>(loop), id, seq_, exclude, line)) {
      wake.push_back(static_cast<int>(loop));
    }
  }
}

membership room::add_locked(const member_ref& member) {
  uint64_t ticket = next_ticket_++;
  members_.emplace(ticket, member);
  ++loop_members_[static_cast<size_t>(member.loop)];
  return membership{ticket, seq_};
}

bool room::remove_locked(uint64_t ticket) {
  auto found = members_.find(ticket);
  if (found == members_.end()) return false;
  --loop_members_[static_cast<size_t>(found->second.loop)];
  members_.erase(found);
  return true;
}

bool room::say(const member_ref& sender, uint64_t from, const std::string& body) {
  auto line = std::make_shared<const std::string>("[" + name + "] " + body + "\n");
  std::vector<int> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from != 0 && members_.count(from) == 0) return false;
    send_locked(line, sender.connection, wake);
  }
  for (int loop : wake) router_->wake(loop);
  return true;
}

size_t room::member_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return members_.size();
}

std::vector<std::string> room::member_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(members_.size());
  for (const auto& [ticket, member] : members_) names.push_back(member.name);
  return names;
}

room_registry::room_registry(line_router& router, int loops, std::string lobby_name)
    : router_(router), loops_(loops) {
  lobby_ = std::make_shared<room>(next_id_++, std::move(lobby_name), "", loops_);
  lobby_->router_ = &router_;
  by_name_.emplace(lobby_->name, lobby_);
  by_id_.emplace(lobby_->id, lobby_);
}

room_registry::join_result room_registry::join(const std::string& name, const std::string& password,
                                               const member_ref& member, bool may_create,
                                               int max_rooms, const std::string& announce,
                                               bool* created, const departure* leaving) {
  join_result result;
  *created = false;
  if (name.empty()) {
    result.status = join_status::no_room_name;
    return result;
  }
  std::vector<int> wake;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_name_.find(name);
    std::shared_ptr<room> target;
    if (found != by_name_.end()) {
      if (!found->second->admits(password)) return result;
      target = found->second;
    } else {
      if (!may_create || by_name_.size() >= static_cast<size_t>(max_rooms)) return result;
      target = std::make_shared<room>(next_id_++, name, password, loops_);
      target->router_ = &router_;
      by_name_.emplace(name, target);
      by_id_.emplace(target->id, target);
      *created = true;
    }
    {
      std::lock_guard<std::mutex> room_lock(target->mutex_);
      result.place = target->add_locked(member);
      if (!announce.empty()) {
        auto line = std::make_shared<const std::string>("[" + target->name + "] " + announce + "\n");
        target->send_locked(line, member.connection, wake);
      }
    }
    if (leaving && leaving->from && leaving->from != target) {
      removed = leave_locked(leaving->from, leaving->ticket, member, leaving->announce, wake);
    }
    result.target = target;
    result.status = join_status::joined;
  }
  for (int loop : wake) router_.wake(loop);
  if (*created) log_room("Room created: ", name, member.name.empty() ? "system" : member.name);
  if (removed) log_room("Room removed: ", leaving->from->name, "");
  return result;
}

// The caller holds mutex_.
bool room_registry::leave_locked(const std::shared_ptr<room>& from, uint64_t ticket,
                                 const member_ref& member, const std::string& announce,
                                 std::vector<int>& wake) {
  std::lock_guard<std::mutex> room_lock(from->mutex_);
  if (!announce.empty() && from->members_.count(ticket) != 0) {
    auto line = std::make_shared<const std::string>("[" + from->name + "] " + announce + "\n");
    from->send_locked(line, member.connection, wake);
  }
  from->remove_locked(ticket);
  if (!from->members_.empty() || from == lobby_) return false;
  auto found = by_name_.find(from->name);
  if (found == by_name_.end() || found->second != from) return false;
  by_name_.erase(found);
  by_id_.erase(from->id);
  return true;
}

bool room_registry::leave(const std::shared_ptr<room>& from, uint64_t ticket, const member_ref& member,
                          const std::string& announce) {
  if (!from) return false;
  std::vector<int> wake;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed = leave_locked(from, ticket, member, announce, wake);
  }
  for (int loop : wake) router_.wake(loop);
  if (removed) log_room("Room removed: ", from->name, "");
  return removed;
}

room_registry::join_result room_registry::rejoin(const std::shared_ptr<room>& target, uint64_t ticket,
                                                 const member_ref& member, const std::string& password,
                                                 const std::string& left_announce,
                                                 const std::string& joined_announce) {
  join_result result;
  if (!target->admits(password)) return result;
  std::vector<int> wake;
  {
    std::lock_guard<std::mutex> room_lock(target->mutex_);
    if (target->members_.count(ticket) == 0) return result;
    auto left = std::make_shared<const std::string>("[" + target->name + "] " + left_announce + "\n");
    target->send_locked(left, member.connection, wake);
    target->remove_locked(ticket);
    result.place = target->add_locked(member);
    auto joined = std::make_shared<const std::string>("[" + target->name + "] " + joined_announce + "\n");
    target->send_locked(joined, member.connection, wake);
  }
  for (int loop : wake) router_.wake(loop);
  result.target = target;
  result.status = join_status::joined;
  return result;
}

std::shared_ptr<room> room_registry::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : found->second;
}

size_t room_registry::room_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_name_.size();
}

// The listing keeps the end of the last line after which the tail of a cut
// still fits, so a cut list always ends in a whole count of what it left out.
std::string room_registry::room_list(size_t limit) const {
  std::vector<std::pair<std::string, size_t>> rooms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rooms.reserve(by_id_.size());
    for (const auto& [id, entry] : by_id_) rooms.emplace_back(entry->name, entry->member_count());
  }
  std::string out = REPLY_ROOMS_HEADER;
  size_t fitting = out.size();
  size_t fitting_shown = 0;
  for (size_t i = 0; i < rooms.size(); ++i) {
    std::string line = format_room_line(rooms[i].first, rooms[i].second);
    if (out.size() + line.size() >= limit) {
      out.resize(fitting);
      out += rooms_left_out(rooms.size() - fitting_shown);
      return out;
    }
    out += line;
    if (out.size() + rooms_left_out(rooms.size()).size() < limit) {
      fitting = out.size();
      fitting_shown = i + 1;
    }
  }
  return out;
}

std::string member_list_text(const std::string& room_name, const std::vector<std::string>& names,
                             size_t limit) {
  char header[NAME_SIZE + 64];
  snprintf(header, sizeof header, FMT_MEMBERS_HEADER, room_name.c_str(), static_cast<int>(names.size()));
  std::string out = header;
  size_t shown = 0;
  for (; shown < names.size(); ++shown) {
    size_t separator = shown > 0 ? sizeof MEMBER_SEPARATOR - 1 : 0;
    size_t left_after = names.size() - shown - 1;
    size_t tail = 1;
    if (left_after > 0) {
      char more[48];
      tail = (shown + 1 > 0 ? sizeof MEMBER_SEPARATOR - 1 : 0) +
             static_cast<size_t>(snprintf(more, sizeof more, FMT_MEMBERS_LEFT_OUT, static_cast<int>(left_after)));
    }
    if (out.size() + separator + names[shown].size() + tail >= limit) break;
    if (shown > 0) out += MEMBER_SEPARATOR;
    out += names[shown];
  }
  size_t left_out = names.size() - shown;
  if (left_out == 0) return out + "\n";
  if (shown > 0) out += MEMBER_SEPARATOR;
  char more[48];
  snprintf(more, sizeof more, FMT_MEMBERS_LEFT_OUT, static_cast<int>(left_out));
  return out + more;
}
