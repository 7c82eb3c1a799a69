// The room registry and each room's members, sequence, delivery and what a
// room keeps.
#include "chat/rooms.h"

#include <crypt.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/protocol.h"
#include "log/log.h"

namespace {

// Holds the rooms and passes their lines to the loops that serve the members. room_registry finds
// rooms by folded name under its own mutex, and each room guards its members, history and settings
// with another; where both are needed the registry's is taken first, and no two rooms are locked
// at once. Entries, removals and lines are handled under the room's lock, so seq_ puts them in one
// order. Methods ending in _locked rely on the caller's lock, and loops are woken only after the
// locks are released.
constexpr char FMT_ROOMS_LEFT_OUT[] = "... and %zu more rooms\n";
constexpr char MEMBER_SEPARATOR[] = ", ";

std::string format_room_line(const std::string& name, size_t members, bool is_private) {
  char line[NAME_SIZE + 64];
  snprintf(line, sizeof line, is_private ? FMT_ROOM_LINE_PRIVATE : FMT_ROOM_LINE, name.c_str(),
           static_cast<int>(members));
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

// A kept room's password is known as a crypt string only; the first right
// password is remembered in memory, so later joins cost no crypt.
bool crypt_matches(const std::string& password, const std::string& stored) {
  crypt_data area {};
  // The stored string is also the setting: crypt_r reads the method and salt from its front, so
  // the right password yields the very same string. Failure shows as null or as a text beginning
  // with '*', and neither may count as a match.
  const char* hashed = crypt_r(password.c_str(), stored.c_str(), &area);
  return hashed && hashed[0] != '*' && stored == hashed;
}

// A SHA-512 crypt string of password with a fresh random salt; "" when no
// random bytes can be had.
std::string password_crypt(const std::string& password) {
  unsigned char salt[12];
  // A short read counts as a failure too, so no salt is built from bytes that were not filled.
  if (getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) return "";
  static constexpr char ALPHABET[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string setting = "$6$";
  // 64 divides 256, so each character is equally likely; a byte of 200 gives 200 % 64 = 8, the
  // character '6'.
  for (unsigned char byte : salt) setting += ALPHABET[byte % 64];
  crypt_data area {};
  const char* hashed = crypt_r(password.c_str(), setting.c_str(), &area);
  return hashed && hashed[0] != '*' ? hashed : "";
}

}  // namespace

// Folds A to Z only: "Dev" and "dev" are one room, while bytes outside ASCII have to match
// exactly. Each lookup or insert in by_key_ must use this key, or a room could exist twice.
std::string fold_room_name(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// loop_members_ gets one counter per loop and is indexed by a member's loop, which therefore has
// to lie between 0 and loops-1.
room::room(uint64_t room_id, std::string room_name, std::string room_owner, std::string password, int loops)
    : id(room_id), name(std::move(room_name)), owner(std::move(room_owner)), password_(std::move(password)),
      created_(static_cast<int64_t>(time(nullptr))), loop_members_(static_cast<size_t>(loops), 0) {}

bool room::is_private() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !password_.empty() || !password_crypt_.empty();
}

// The caller holds mutex_. A known plain password decides alone; a restored room has only the
// crypt string until the first match fills password_. An empty password is refused without running
// a crypt.
bool room::admits_locked(const std::string& password) {
  if (password_.empty() && password_crypt_.empty()) return true;
  if (!password_.empty()) return password_ == password;
  if (password.empty() || !crypt_matches(password, password_crypt_)) return false;
  password_ = password;
  return true;
}

void room::send_locked(const std::shared_ptr<const std::string>& line, uint64_t exclude,
                       std::vector<int>& wake) {
  // Counts up even when no loop has members, so no two lines of a room share a number.
  ++seq_;
  for (size_t loop = 0; loop < loop_members_.size(); ++loop) {
    if (loop_members_[loop] == 0) continue;
    // One post per loop that has members, not one per member: counts of {2, 0, 1} post to loops 0
    // and 2 with the same number.
    if (router_->post_room_line(static_cast<int>(loop), id, seq_, exclude, line)) {
      wake.push_back(static_cast<int>(loop));
    }
  }
}

membership room::add_locked(const member_ref& member) {
  uint64_t ticket = next_ticket_++;
  members_.emplace(ticket, member);
  ++loop_members_[static_cast<size_t>(member.loop)];
  // The place is the number of the last line before the entry: with seq_ at 41 the member gets 41,
  // and the announcement join sends next is 42. The fresh ticket keeps several sessions of one
  // user apart.
  return membership{ticket, seq_};
}

bool room::remove_locked(uint64_t ticket) {
  auto found = members_.find(ticket);
  if (found == members_.end()) return false;
  // Counted down only for a ticket that was found. If a repeated removal lowered it, send_locked
  // could skip a loop that still has members.
  --loop_members_[static_cast<size_t>(found->second.loop)];
  members_.erase(found);
  return true;
}

// In room dev, the text hi from ann becomes "[dev] ann: hi", or "[dev] * ann hi" as an action. The
// history entry keeps sender and text apart, so that a later reader can format them anew.
bool room::say(const member_ref& sender, uint64_t from, const std::string& text, bool action) {
  std::string body = action ? "* " + sender.name + " " + text : sender.name + ": " + text;
  auto line = std::make_shared<const std::string>("[" + name + "] " + body + "\n");
  history_entry entry{sender.name, text, action, static_cast<int64_t>(time(nullptr))};
  std::vector<int> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A kick or the deletion of the room may have taken the ticket meanwhile; the line then
    // reaches neither members nor history nor store.
    if (members_.count(from) == 0) return false;
    send_locked(line, sender.connection, wake);
    if (history_keep_ > 0) {
      history_.push_back(entry);
      while (history_.size() > history_keep_) history_.pop_front();
    }
    // Queued under the lock, so that the store sees the room's lines in order.
    if (sink_) sink_->line_said(name, entry);
  }
  for (int loop : wake) router_->wake(loop);
  return true;
}

std::vector<history_entry> room::history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {history_.begin(), history_.end()};
}

// Expects the oldest line first, since trimming drops from the front: 60 lines put into an empty
// history that keeps 50 lose the first 10. The sink is not called, so restored lines are not
// stored a second time.
void room::restore_history(const std::vector<history_entry>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const history_entry& entry : lines) history_.push_back(entry);
  while (history_.size() > history_keep_) history_.pop_front();
}

// Sends the text as it is: unlike say and join it adds neither the room's name nor a newline, so
// these have to be in the text already. Nothing is added to the history.
void room::notify(const std::string& text) {
  auto line = std::make_shared<const std::string>(text);
  std::vector<int> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send_locked(line, 0, wake);
  }
  for (int loop : wake) router_->wake(loop);
}

size_t room::member_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return members_.size();
}

std::vector<std::string> room::member_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(members_.size());
  // One entry per session, so a user with two sessions in the room is listed twice.
  for (const auto& [ticket, member] : members_) names.push_back(member.name);
  return names;
}

std::string room::topic() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return topic_;
}

void room::set_topic(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  topic_ = topic;
}

bool room::is_operator(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return operators_.count(user) != 0;
}

// Returns whether the set changed: giving the same user rights twice returns false the second
// time. set_ban answers in the same way.
bool room::set_operator(const std::string& user, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  return on ? operators_.insert(user).second : operators_.erase(user) != 0;
}

bool room::is_banned(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bans_.count(user) != 0;
}

bool room::set_ban(const std::string& user, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  return on ? bans_.insert(user).second : bans_.erase(user) != 0;
}

bool room::kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_;
}

size_t room::remove_members_named(const std::string& user, const std::function<void(session&)>& action,
                                  const std::string& notice) {
  std::vector<int> wake;
  size_t removed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Goes through all members, because one user may be in the room with several sessions; erase
    // hands back the iterator to go on with.
    for (auto it = members_.begin(); it != members_.end();) {
      if (it->second.name != user) {
        ++it;
        continue;
      }
      // Posted in the room's order: lines before it still reach the member,
      // none after it.
      if (router_->post_to_session(it->second.loop, it->second.connection, action)) {
        wake.push_back(it->second.loop);
      }
      // The result of the post decides only about the wake; the member is taken out either way.
      --loop_members_[static_cast<size_t>(it->second.loop)];
      it = members_.erase(it);
      ++removed;
    }
    // Sent after the removals, so a loop that has lost its last member here gets no copy of the
    // notice.
    if (removed > 0 && !notice.empty()) send_locked(std::make_shared<const std::string>(notice), 0, wake);
  }
  for (int loop : wake) router_->wake(loop);
  return removed;
}

// Copies all fields under one lock, so they belong together. Privacy is worked out in place
// because is_private() would lock mutex_ a second time.
room_record room::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  room_record out;
  out.name = name;
  out.owner = owner;
  out.is_private = !password_.empty() || !password_crypt_.empty();
  out.password_crypt = password_crypt_;
  out.topic = topic_;
  out.operators.assign(operators_.begin(), operators_.end());
  out.bans.assign(bans_.begin(), bans_.end());
  out.created = created_;
  return out;
}

room_registry::room_registry(line_router& router, int loops, std::string lobby_name, size_t history_lines,
                             history_sink* sink)
    : router_(router), loops_(loops), history_keep_(history_lines), sink_(sink) {
  // No other thread can know the registry yet, so no lock is needed. The empty owner keeps the
  // lobby out of the count in owned_.
  lobby_ = make_room_locked(lobby_name, "", "");
}

// The caller holds mutex_ (or is the constructor).
std::shared_ptr<room> room_registry::make_room_locked(const std::string& name, const std::string& owner,
                                                      const std::string& password) {
  auto made = std::make_shared<room>(next_id_++, name, owner, password, loops_);
  // Set before the room enters the maps, from where other threads can reach it. forget_locked has
  // to undo all three entries made below: both maps and the owner's count.
  made->router_ = &router_;
  made->sink_ = sink_;
  made->history_keep_ = history_keep_;
  by_key_.emplace(fold_room_name(name), made);
  by_id_.emplace(made->id, made);
  if (!owner.empty()) ++owned_[owner];
  return made;
}

// Entry, announcement and departure all happen under the registry's lock, so no other join or
// leave falls between them. The old room is left only after the new one has admitted the member,
// so a refusal costs nobody the room they are in.
room_registry::join_result room_registry::join(const std::string& name, const std::string& password,
                                               const member_ref& member, const creation_rights& rights,
                                               const std::string& announce, bool* created,
                                               const departure* leaving) {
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
    auto found = by_key_.find(fold_room_name(name));
    std::shared_ptr<room> target;
    if (found != by_key_.end()) {
      target = found->second;
    } else {
      // The lobby counts as well: a max_rooms of 100 leaves 99 others. The result goes back with
      // the status it started with.
      if (!rights.may_create || by_key_.size() >= static_cast<size_t>(rights.max_rooms)) return result;
      // A max_own_rooms of 0 or less sets no limit per user.
      if (rights.max_own_rooms > 0 && owned_[member.name] >= rights.max_own_rooms) {
        result.status = join_status::too_many_rooms;
        return result;
      }
      target = make_room_locked(name, member.name, password);
      *created = true;
    }
    {
      std::lock_guard<std::mutex> room_lock(target->mutex_);
      if (target->bans_.count(member.name) != 0) {
        result.status = join_status::banned;
        result.target = target;
        return result;
      }
      // A room made just above holds this very password, so its creator passes.
      if (!target->admits_locked(password)) return result;
      result.place = target->add_locked(member);
      // Copied under the same lock as the entry, so a line said in the room is either in this
      // history or numbered above result.place, not both.
      result.history.assign(target->history_.begin(), target->history_.end());
      if (!announce.empty()) {
        auto line = std::make_shared<const std::string>("[" + target->name + "] " + announce + "\n");
        // The newcomer's own connection is excluded; session::enter tells it with a reply of its
        // own.
        target->send_locked(line, member.connection, wake);
      }
    }
    if (leaving && leaving->from && leaving->from != target) {
      // The target's lock is already released here, which keeps it at one room lock at a time.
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

void room_registry::forget_locked(const std::shared_ptr<room>& gone) {
  auto found = by_key_.find(fold_room_name(gone->name));
  // The name may by now belong to a newer room, so the pointer is compared too; without that the
  // newer one would be dropped.
  if (found == by_key_.end() || found->second != gone) return;
  by_key_.erase(found);
  by_id_.erase(gone->id);
  if (sink_) sink_->room_gone(gone->name);
  auto owner = owned_.find(gone->owner);
  // A user's last room takes the entry with it. Without the countdown, join would go on counting
  // rooms that are gone against max_own_rooms.
  if (owner != owned_.end() && --owner->second <= 0) owned_.erase(owner);
}

// The caller holds mutex_.
bool room_registry::leave_locked(const std::shared_ptr<room>& from, uint64_t ticket,
                                 const member_ref& member, const std::string& announce,
                                 std::vector<int>& wake) {
  std::lock_guard<std::mutex> room_lock(from->mutex_);
  // Announced only while the ticket is valid: after a kick the others have already had the notice
  // of it, and a second line would be wrong.
  if (!announce.empty() && from->members_.count(ticket) != 0) {
    auto line = std::make_shared<const std::string>("[" + from->name + "] " + announce + "\n");
    from->send_locked(line, member.connection, wake);
  }
  from->remove_locked(ticket);
  // The lobby and kept rooms outlive their last member; any other room goes with it.
  if (!from->members_.empty() || from == lobby_ || from->kept_) return false;
  auto found = by_key_.find(fold_room_name(from->name));
  // The room may have been dropped earlier, and false then keeps the caller from logging its
  // removal again.
  if (found == by_key_.end() || found->second != from) return false;
  forget_locked(from);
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

// Renews a membership within one room: the old ticket goes and a new one comes under a single room
// lock, so nobody sees the room empty in between. The registry's maps stay as they are, so its
// lock is not needed. After a wrong password the old membership stands; a ticket that is already
// gone is refused too.
room_registry::join_result room_registry::rejoin(const std::shared_ptr<room>& target, uint64_t ticket,
                                                 const member_ref& member, const std::string& password,
                                                 const std::string& left_announce,
                                                 const std::string& joined_announce) {
  join_result result;
  std::vector<int> wake;
  {
    std::lock_guard<std::mutex> room_lock(target->mutex_);
    if (!target->admits_locked(password) || target->members_.count(ticket) == 0) return result;
    auto left = std::make_shared<const std::string>("[" + target->name + "] " + left_announce + "\n");
    target->send_locked(left, member.connection, wake);
    target->remove_locked(ticket);
    result.place = target->add_locked(member);
    result.history.assign(target->history_.begin(), target->history_.end());
    auto joined = std::make_shared<const std::string>("[" + target->name + "] " + joined_announce + "\n");
    target->send_locked(joined, member.connection, wake);
  }
  for (int loop : wake) router_.wake(loop);
  result.target = target;
  result.status = join_status::joined;
  return result;
}

void room_registry::keep(const std::shared_ptr<room>& target) {
  std::string password;
  {
    std::lock_guard<std::mutex> room_lock(target->mutex_);
    password = target->password_;
  }
  // The crypt runs outside the lock: the room's lines go on meanwhile.
  std::string hashed = password.empty() ? "" : password_crypt(password);
  std::lock_guard<std::mutex> room_lock(target->mutex_);
  // From here on leave_locked lets the room stand when its last member goes.
  target->kept_ = true;
  // A room with no plain password in memory yields no new string and keeps the one it may already
  // have.
  if (!hashed.empty()) target->password_crypt_ = hashed;
}

std::shared_ptr<room> room_registry::remove(const std::string& name, const std::function<void(session&)>& action) {
  std::vector<int> wake;
  // Declared outside the block, so that the room and its mutex outlive room_lock.
  std::shared_ptr<room> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_key_.find(fold_room_name(name));
    if (found == by_key_.end() || found->second == lobby_) return nullptr;
    gone = found->second;
    std::lock_guard<std::mutex> room_lock(gone->mutex_);
    for (const auto& [ticket, member] : gone->members_) {
      if (router_.post_to_session(member.loop, member.connection, action)) wake.push_back(member.loop);
    }
    // Cleared before the posted actions run, which makes the old tickets void: say and rejoin
    // refuse them, and a late leave neither announces nor removes anything.
    gone->members_.clear();
    for (int& count : gone->loop_members_) count = 0;
    gone->kept_ = false;
    forget_locked(gone);
  }
  for (int loop : wake) router_.wake(loop);
  log_room("Room removed: ", gone->name, "");
  return gone;
}

// Serves rooms that already exist too, such as the lobby: the crypt string and topic are replaced,
// while operators and bans are added to those present. A new room is made without a plain password
// because the record has only the crypt string.
void room_registry::restore(const room_record& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string key = fold_room_name(record.name);
  std::shared_ptr<room> target;
  auto found = by_key_.find(key);
  if (found != by_key_.end()) {
    target = found->second;
  } else {
    target = make_room_locked(record.name, record.owner, "");
  }
  std::lock_guard<std::mutex> room_lock(target->mutex_);
  // The lobby needs no such mark, since it is never dropped.
  target->kept_ = target != lobby_;
  target->password_crypt_ = record.password_crypt;
  target->topic_ = record.topic;
  target->operators_.insert(record.operators.begin(), record.operators.end());
  target->bans_.insert(record.bans.begin(), record.bans.end());
  if (record.created > 0) target->created_ = record.created;
}

void room_registry::attach_history(history_sink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = sink;
  // Rooms copy the sink when they are made, so those already there, the lobby among them, have to
  // be given it one by one; sink_ serves the rooms made later.
  for (auto& [id, entry] : by_id_) {
    std::lock_guard<std::mutex> room_lock(entry->mutex_);
    entry->sink_ = sink;
  }
}

// The pointer keeps the room alive but not registered: another thread may remove it as soon as the
// lock is released, so callers have to allow for that.
std::shared_ptr<room> room_registry::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_key_.find(fold_room_name(name));
  return found == by_key_.end() ? nullptr : found->second;
}

size_t room_registry::room_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_key_.size();
}

// The listing keeps the end of the last line after which the tail of a cut
// still fits, so a cut list always ends in a whole count of what it left out.
std::string room_registry::room_list(size_t limit) const {
  struct shown_room {
    std::string name;
    size_t members;
    bool is_private;
  };
  std::vector<shown_room> rooms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rooms.reserve(by_id_.size());
    for (const auto& [id, entry] : by_id_) {
      // Both calls lock the room while the registry's lock is held, the same order as elsewhere.
      // The copies let the text be built after the unlock.
      rooms.push_back({entry->name, entry->member_count(), entry->is_private()});
    }
  }
  std::string out = REPLY_ROOMS_HEADER;
  size_t fitting = out.size();
  size_t fitting_shown = 0;
  for (size_t i = 0; i < rooms.size(); ++i) {
    std::string line = format_room_line(rooms[i].name, rooms[i].members, rooms[i].is_private);
    // With 12 rooms the tail takes 22 bytes. Under a limit of 200 a text of 170 moves the mark
    // (192 < 200), and a 15-byte line then makes 185, which fits but leaves the mark. If the next
    // line has 20 bytes, 205 is too much, so the text goes back to 170 and gets the tail.
    if (out.size() + line.size() >= limit) {
      out.resize(fitting);
      out += rooms_left_out(rooms.size() - fitting_shown);
      return out;
    }
    out += line;
    // Measured with the count of all rooms, which has at least as many digits as the count left
    // out, so the real tail is never longer.
    if (out.size() + rooms_left_out(rooms.size()).size() < limit) {
      fitting = out.size();
      fitting_shown = i + 1;
    }
  }
  return out;
}

// Adds a name only when what has to follow it fits as well, so that breaking off at the next name
// still leaves space for the count of those left out.
std::string member_list_text(const std::string& room_name, const std::vector<std::string>& names,
                             size_t limit) {
  char header[NAME_SIZE + 64];
  snprintf(header, sizeof header, FMT_MEMBERS_HEADER, room_name.c_str(), static_cast<int>(names.size()));
  std::string out = header;
  size_t shown = 0;
  for (; shown < names.size(); ++shown) {
    size_t separator = shown > 0 ? sizeof MEMBER_SEPARATOR - 1 : 0;
    size_t left_after = names.size() - shown - 1;
    // The last name is followed only by the newline, one byte. Any other needs the two bytes of ",
    // " and the count of the rest: for the first of three names, the text for 2.
    size_t tail = 1;
    if (left_after > 0) {
      char more[48];
      tail = (sizeof MEMBER_SEPARATOR - 1) +
             static_cast<size_t>(snprintf(more, sizeof more, FMT_MEMBERS_LEFT_OUT, static_cast<int>(left_after)));
    }
    if (out.size() + separator + names[shown].size() + tail >= limit) break;
    if (shown > 0) out += MEMBER_SEPARATOR;
    out += names[shown];
  }
  size_t left_out = names.size() - shown;
  if (left_out == 0) return out + "\n";
  // When not even the first name fitted, the count follows the header directly.
  if (shown > 0) out += MEMBER_SEPARATOR;
  char more[48];
  snprintf(more, sizeof more, FMT_MEMBERS_LEFT_OUT, static_cast<int>(left_out));
  return out + more;
}
