// The commands of rooms that remember and of their moderation: history and
// topic on join, "/part", "/topic", "/keep", "/delroom", "/op", "/deop",
// "/kick", "/ban", "/unban", "/mute", and messages kept for users away.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "chat/commands.h"
#include "chat/session.h"
#include "common/protocol.h"
#include "config/config.h"
#include "log/log.h"

namespace {

// Carries out the room commands as members of session: a handler cuts its arguments, checks
// rights, changes the room, tells those concerned and logs it, and changes to kept rooms go on to
// the store. Members put out by "/kick", "/ban" or "/delroom" are not touched directly; a callback
// is posted to their own loop, where removed_to_lobby moves them. The store's answers come back
// the same way, through post_to_session.
constexpr size_t TEXT_SIZE = 2048;     // one reply or notice and its NUL
constexpr size_t WORD_SIZE = 64;       // a name word: 63 characters and NUL
constexpr int MUTE_MINUTES_MAX = 10080;  // a week

// "HH:MM" for a line of today, "YYYY-MM-DD HH:MM" for an older one, local time.
std::string stamp_of(int64_t seconds) {
  time_t when = static_cast<time_t>(seconds);
  time_t now = time(nullptr);
  tm line_time {};
  tm today {};
  localtime_r(&when, &line_time);
  localtime_r(&now, &today);
  char text[32];
  // Compares calendar days, not a span of 24 hours: a line from 23:50 read at 00:10 is shown with
  // its date.
  bool same_day = line_time.tm_year == today.tm_year && line_time.tm_yday == today.tm_yday;
  strftime(text, sizeof text, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &line_time);
  return text;
}

// The first word of the arguments, cut to WORD_SIZE-1, and the rest.
std::string first_word(const char* args, const char** rest) {
  char word[WORD_SIZE];
  const char* cursor = args;
  read_word(&cursor, word, sizeof word, 0);
  while (*cursor && is_c_space(*cursor)) ++cursor;
  // The white space behind the word is skipped by now, so *rest points at the NUL when nothing
  // follows, which is what the callers test.
  if (rest) *rest = cursor;
  return word;
}

}  // namespace

std::string format_text(const char* pattern, const std::string& a, const std::string& b, const std::string& c,
                        const std::string& d) {
  char text[TEXT_SIZE];
  // snprintf ignores texts beyond the pattern's %s, so one function serves patterns with fewer
  // than four. The pattern is read as a format; user text belongs in a to d only.
  snprintf(text, sizeof text, pattern, a.c_str(), b.c_str(), c.c_str(), d.c_str());
  return text;
}

// Each entry is formatted by itself and collected in a string, so the 2047-byte cut of format_text
// applies to one line and not to the whole block.
void session::send_history(const std::vector<history_entry>& lines) {
  if (!room_ || lines.empty()) return;
  // With history_days 7, entries more than 604800 seconds old are skipped; 0 or less puts the
  // bound at 0 and so sets no age limit.
  int64_t oldest = config.history_days > 0 ? static_cast<int64_t>(time(nullptr)) - config.history_days * 86400LL : 0;
  std::string block;
  for (const history_entry& entry : lines) {
    if (entry.time < oldest) continue;
    block += format_text(entry.action ? FMT_HISTORY_ACTION : FMT_HISTORY_LINE, room_->name, stamp_of(entry.time),
                    entry.sender, entry.text);
  }
  // When every entry was too old, the header and the end line are not sent either.
  if (block.empty()) return;
  reply(format_text(FMT_HISTORY_HEADER, room_->name) + block + REPLY_HISTORY_END);
}

void session::send_topic() {
  if (!room_) return;
  std::string topic = room_->topic();
  if (!topic.empty()) reply(format_text(FMT_TOPIC_ON_JOIN, topic));
}

// Answers the user itself, so a caller that gets true has only to stop. minutes_left rounds up, so
// a mute still running is never shown as 0 minutes.
bool session::muted() {
  int left = world_.mutes.minutes_left(self_.name, world_.now_ms());
  if (left == 0) return false;
  char text[64];
  snprintf(text, sizeof text, FMT_YOU_ARE_MUTED, left);
  reply(text);
  return true;
}

// True implies that room_ is set, which is why command_kick and command_ban use it afterwards
// without a check of their own. On false the refusal has already been sent.
bool session::may_moderate() {
  if (room_ && (is_admin_ || room_->owner == self_.name || room_->is_operator(self_.name))) return true;
  reply(format_text(FMT_NOT_ALLOWED, room_ ? room_->name : std::string(LOBBY_NAME)));
  return false;
}

// The store hears only of kept rooms; the topic, operators and bans of any other room go when the
// room goes.
void session::persist_changes() {
  if (world_.store && room_ && room_->kept()) world_.store->room_changed(room_->record());
}

void session::enter(const room_registry::join_result& joined) {
  // Has to come first, because the replies below read room_.
  move_to(joined.target, joined.place);
  send_history(joined.history);
  reply(format_text(FMT_JOINED, room_->name));
  send_topic();
}

// Back in lobby as if the user had joined it, with the notice first.
bool session::join_lobby(const std::string& notice, const room_registry::departure* leaving) {
  bool created = false;
  room_registry::creation_rights rights;
  // Default rights are enough: the lobby exists from the registry's constructor on and is never
  // dropped, so there is nothing to create.
  auto result = world_.rooms.join(LOBBY_NAME, "", self_, rights, presence(FMT_JOINED_ROOM), &created, leaving);
  if (!notice.empty()) reply(notice);
  // A refused join, such as a ban from the lobby, leaves the session without a new membership,
  // though the notice has gone out by then.
  if (result.status != room_registry::join_status::joined) return false;
  enter(result);
  return true;
}

void session::removed_to_lobby(uint64_t room_id, const std::string& notice) {
  // This runs some time after the removal, and the user may have moved on. Ids are counted up and
  // not reused, so a newer room of the same name does not match either.
  if (ended_ || !room_ || room_->id != room_id) return;
  // The room has taken this member out already; only the local list is left.
  move_to(nullptr, membership{});
  join_lobby(notice);
}

void session::command_part() {
  if (!room_ || room_ == world_.rooms.lobby()) {
    reply(REPLY_ALREADY_IN_LOBBY);
    return;
  }
  // Filled from room_ and place_ before join_lobby replaces them. Passing it along lets the
  // registry leave the old room only once the lobby has admitted the user.
  room_registry::departure leaving{room_, place_.ticket, presence(FMT_LEFT_ROOM)};
  if (join_lobby("", &leaving)) server_log("MESSAGE", ("[" + leaving.from->name + "] " + leaving.announce).c_str());
}

void session::command_topic(const char* line) {
  if (!room_) return;
  const char* text = command_arguments(line);
  // Without a text the topic is only shown, which needs no rights; they are checked below for a
  // change.
  if (*text == '\0') {
    std::string topic = room_->topic();
    reply(topic.empty() ? format_text(FMT_NO_TOPIC, room_->name) : format_text(FMT_TOPIC_IS, room_->name, topic));
    return;
  }
  if (!may_moderate()) return;
  // Counted in bytes; a topic of exactly TOPIC_MAX still passes.
  if (strlen(text) > TOPIC_MAX) {
    reply(REPLY_TOPIC_TOO_LONG);
    return;
  }
  room_->set_topic(text);
  room_->notify(format_text(FMT_TOPIC_SET, self_.name, text));
  server_log("INFO", (self_.name + " set the topic of " + room_->name).c_str());
  persist_changes();
}

void session::command_keep() {
  if (!room_) return;
  // Being an operator is not enough here, so owner and admin are tested directly instead of
  // through may_moderate.
  if (!is_admin_ && room_->owner != self_.name) {
    reply(format_text(FMT_NOT_ALLOWED, room_->name));
    return;
  }
  if (!room_->kept() && room_ != world_.rooms.lobby()) {
    // Must run before record(), since keep makes the password crypt that the record carries to the
    // store.
    world_.rooms.keep(room_);
    if (world_.store) world_.store->room_kept(room_->record());
    server_log("INFO", (self_.name + " kept room " + room_->name).c_str());
  }
  reply(format_text(FMT_ROOM_KEPT, room_->name));
}

void session::command_delroom(const char* line) {
  std::string name = first_word(command_arguments(line), nullptr);
  if (name.empty()) {
    reply(REPLY_USAGE_DELROOM);
    return;
  }
  std::shared_ptr<room> target = world_.rooms.find(name);
  // The lobby cannot be deleted and is answered like a room that does not exist.
  if (!target || target == world_.rooms.lobby()) {
    reply(format_text(FMT_NO_SUCH_ROOM, name));
    return;
  }
  if (!is_admin_ && target->owner != self_.name) {
    reply(format_text(FMT_NOT_ALLOWED, target->name));
    return;
  }
  std::string notice = format_text(FMT_ROOM_DELETED_BY, target->name, self_.name);
  uint64_t room_id = target->id;
  // The callback runs later on each member's loop, so it holds copies of the id and the notice,
  // not references to these locals.
  std::shared_ptr<room> gone = world_.rooms.remove(target->name, [room_id, notice](session& member) {
    member.removed_to_lobby(room_id, notice);
  });
  // Another session may have removed the room since find; it is then reported and logged there.
  if (!gone) return;
  if (world_.store) world_.store->room_deleted(gone->name);
  server_log("INFO", (self_.name + " deleted room " + gone->name).c_str());
  reply(format_text(FMT_ROOM_DELETED, gone->name));
}

void session::command_op(const char* line, bool on) {
  std::string name = first_word(command_arguments(line), nullptr);
  if (name.empty()) {
    reply(REPLY_USAGE_NAME);
    return;
  }
  if (!room_) return;
  if (!is_admin_ && room_->owner != self_.name) {
    reply(format_text(FMT_NOT_ALLOWED, room_->name));
    return;
  }
  // Rights go by name, so the user need not be present. may_moderate asks the room each time, so
  // the change counts from the user's next command.
  room_->set_operator(name, on);
  room_->notify(format_text(on ? FMT_NOW_OPERATOR : FMT_NO_LONGER_OPERATOR, name, room_->name));
  server_log("INFO", (self_.name + (on ? " made " : " took operator rights from ") + name +
                      (on ? " an operator of " : " in ") + room_->name).c_str());
  persist_changes();
}

void session::command_kick(const char* line) {
  const char* rest = nullptr;
  std::string name = first_word(command_arguments(line), &rest);
  if (name.empty()) {
    reply(REPLY_USAGE_KICK);
    return;
  }
  if (!may_moderate()) return;
  std::string reason = *rest ? rest : REPLY_NO_REASON;
  std::string room_name = room_->name;
  std::string yours = format_text(FMT_YOU_WERE_REMOVED, room_name, self_.name, reason);
  uint64_t room_id = room_->id;
  // Takes out every session of that name: they get yours, while those who stay get the last text.
  // A count of 0 means that nobody of that name was in the room.
  size_t removed = room_->remove_members_named(
      name, [room_id, yours](session& member) { member.removed_to_lobby(room_id, yours); },
      format_text(FMT_WAS_REMOVED, name, room_name, self_.name, reason));
  if (removed == 0) {
    reply(format_text(FMT_NOT_IN_ROOM, name, room_name));
    return;
  }
  server_log("INFO", (self_.name + " removed " + name + " from " + room_name + ": " + reason).c_str());
}

void session::command_ban(const char* line, bool on) {
  std::string name = first_word(command_arguments(line), nullptr);
  if (name.empty()) {
    reply(REPLY_USAGE_NAME);
    return;
  }
  if (!may_moderate()) return;
  std::string room_name = room_->name;
  // The ban comes before the removal: join checks the bans under the room's lock, so a user put
  // out first could slip back in before the ban was set.
  room_->set_ban(name, on);
  reply(format_text(on ? FMT_IS_BANNED : FMT_NO_LONGER_BANNED, name, room_name));
  server_log("INFO", (self_.name + (on ? " banned " : " lifted the ban of ") + name + " in " + room_name).c_str());
  persist_changes();
  if (!on) return;
  std::string yours = format_text(FMT_YOU_WERE_REMOVED, room_name, self_.name, REPLY_NO_REASON);
  uint64_t room_id = room_->id;
  // The count is not needed, as a ban may well name someone who is not in the room.
  room_->remove_members_named(
      name, [room_id, yours](session& member) { member.removed_to_lobby(room_id, yours); },
      format_text(FMT_WAS_REMOVED, name, room_name, self_.name, REPLY_NO_REASON));
}

void session::command_mute(const char* line) {
  const char* rest = nullptr;
  std::string name = first_word(command_arguments(line), &rest);
  int minutes = 0;
  bool number = *rest != '\0';
  for (const char* p = rest; *p && !is_c_space(*p); ++p) {
    // The bound is tested before each further digit, so minutes gets no higher than 10080 * 10 + 9
    // = 100809 and cannot overflow, however long the number is.
    if (*p < '0' || *p > '9' || minutes > MUTE_MINUTES_MAX) {
      number = false;
      break;
    }
    minutes = minutes * 10 + (*p - '0');
  }
  if (name.empty() || !number || minutes < 1 || minutes > MUTE_MINUTES_MAX) {
    reply(REPLY_USAGE_MUTE);
    return;
  }
  if (!is_admin_) {
    reply(format_text(FMT_NOT_ALLOWED, room_ ? room_->name : std::string(LOBBY_NAME)));
    return;
  }
  world_.mutes.mute(name, minutes, world_.now_ms());
  char text[TEXT_SIZE];
  snprintf(text, sizeof text, FMT_IS_MUTED, name.c_str(), minutes);
  reply(text);
  server_log("INFO", (self_.name + " muted " + name + " for " + std::to_string(minutes) + " minutes").c_str());
}

// A private message for a registered user who has no session waits in the
// store; the store's answer comes back through this session's loop.
void session::keep_offline(const std::string& name, const std::string& text) {
  char formatted[CHAT_LINE_SIZE + 64];
  // Without a store nothing can wait, so the sender gets the same reply as for an unknown name.
  if (!world_.store) {
    snprintf(formatted, sizeof formatted, FMT_PM_NOT_FOUND, name.c_str());
    reply(formatted);
    return;
  }
  waiting_message message{self_.name, text, static_cast<int64_t>(time(nullptr))};
  line_router* router = &world_.router;
  member_ref me = self_;
  // The answer may come on another thread when this session is already gone. The callback
  // therefore captures no this, only the router and copies, and the session is looked up by loop
  // and connection.
  world_.store->keep_offline(name, message, [router, me, name, text](chat_persistence::offline_outcome outcome) {
    char answer[CHAT_LINE_SIZE + 96];
    switch (outcome) {
      case chat_persistence::offline_outcome::kept:
        snprintf(answer, sizeof answer, FMT_PM_OFFLINE, name.c_str(), text.c_str());
        break;
      case chat_persistence::offline_outcome::full:
        snprintf(answer, sizeof answer, FMT_TOO_MANY_WAITING, name.c_str());
        break;
      case chat_persistence::offline_outcome::unknown_user:
        snprintf(answer, sizeof answer, FMT_PM_NOT_FOUND, name.c_str());
        break;
      case chat_persistence::offline_outcome::failed:
        snprintf(answer, sizeof answer, FMT_PM_NOT_KEPT, name.c_str());
        break;
    }
    std::string reply_text = answer;
    if (router->post_to_session(me.loop, me.connection, [reply_text](session& s) { s.deliver(reply_text); })) {
      router->wake(me.loop);
    }
  });
}

void session::fetch_waiting() {
  if (!world_.store) return;
  line_router* router = &world_.router;
  member_ref me = self_;
  world_.store->take_offline(self_.name, [router, me](std::vector<waiting_message> messages) {
    // A user with nothing waiting sees no reply at all.
    if (messages.empty()) return;
    if (router->post_to_session(me.loop, me.connection, [messages](session& s) { s.deliver_waiting(messages); })) {
      router->wake(me.loop);
    }
  });
}

// Posted by fetch_waiting to the session's own loop. All messages go out as one reply, each cut by
// format_text on its own, and each with its full date even when it is from today.
void session::deliver_waiting(const std::vector<waiting_message>& messages) {
  std::string text;
  for (const waiting_message& message : messages) {
    time_t when = static_cast<time_t>(message.time);
    tm local {};
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    text += format_text(FMT_PM_WAITING, message.sender, stamp, message.text);
  }
  reply(text);
}
