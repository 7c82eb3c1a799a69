// The session of one admitted user: lobby entry, the rate limit and filters
// in front of every line, chat lines, and the end steps.
#include "chat/session.h"

#include <cstdio>
#include <cstring>

#include "chat/commands.h"
#include "common/protocol.h"
#include "config/config.h"
#include "log/log.h"

namespace {

constexpr size_t LOGGED_TEXT_SIZE = 1025;  // a user's text as logged: 1024 bytes and NUL
constexpr int RATE_LIMIT = 60;             // counted session lines per window
constexpr int64_t RATE_WINDOW_MS = 60000;  // a window is over after this long

struct command_word {
  const char* word;
  session_line_kind kind;
};
// classify_session_line() scans this table from the top and takes the first match. The words must
// be in lower case, because only the typed text is folded. A new command needs a row here and a
// case in session::command().
constexpr command_word command_words[] = {
    {CMD_JOIN, SESSION_JOIN},   {CMD_ROOMS, SESSION_ROOMS},     {CMD_WHO, SESSION_WHO},
    {CMD_MSG, SESSION_MSG},     {CMD_ME, SESSION_ME},           {CMD_PART, SESSION_PART},
    {CMD_TOPIC, SESSION_TOPIC}, {CMD_KEEP, SESSION_KEEP},       {CMD_DELROOM, SESSION_DELROOM},
    {CMD_OP, SESSION_OP},       {CMD_DEOP, SESSION_DEOP},       {CMD_KICK, SESSION_KICK},
    {CMD_BAN, SESSION_BAN},     {CMD_UNBAN, SESSION_UNBAN},     {CMD_MUTE, SESSION_MUTE},
};

// Folds only text, and only the letters A to Z. text need not end at length, so the lengths are
// compared first; that also keeps the loop inside word.
bool word_equals_nocase(const char* text, size_t length, const char* word) {
  if (strlen(word) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

session_line_kind classify_session_line(const char* text) {
  if (!text || text[0] != '/') return SESSION_CHAT;
  size_t word = 0;
  while (text[word] && !is_c_space(text[word])) ++word;
  for (const command_word& command : command_words) {
    if (word_equals_nocase(text, word, command.word)) return command.kind;
  }
  return SESSION_UNKNOWN;
}

// The member remembers its index so that remove() needs no search. It has room for one index only,
// so it must be out of its old room's list before it is added to another.
void loop_members::add(uint64_t room_id, session* member) {
  std::vector<session*>& list = rooms_[room_id];
  member->local_index_ = list.size();
  list.push_back(member);
}

// The last member takes the place of the one that leaves: the order within a
// loop does not matter, only each member's own stream does.
void loop_members::remove(uint64_t room_id, session* member) {
  auto found = rooms_.find(room_id);
  if (found == rooms_.end()) return;
  std::vector<session*>& list = found->second;
  size_t index = member->local_index_;
  // A member that is not in this list, or was already removed, fails this check and nothing
  // changes.
  if (index >= list.size() || list[index] != member) return;
  list[index] = list.back();
  // With A, B, C in the list, removing A puts C at index 0 and leaves C, B. C's stored index must
  // follow, or its own removal would later fail the check above. When the last member itself
  // leaves, both assignments change nothing.
  list[index]->local_index_ = index;
  list.pop_back();
  if (list.empty()) rooms_.erase(found);
}

void loop_members::deliver(uint64_t room_id, uint64_t seq, uint64_t exclude,
                           const std::shared_ptr<const std::string>& line) {
  auto found = rooms_.find(room_id);
  if (found == rooms_.end()) return;
  // send() may drop a connection, but that closes only at the end of the loop's turn, so the list
  // does not change during this walk.
  for (session* member : found->second) {
    // A line sequenced before the member joined is not for it.
    if (member->place_.seq >= seq || member->self_.connection == exclude) continue;
    member->out_.send(line);
  }
}

session::session(chat_world& world, loop_members& local, session_output& out, int loop, std::string name,
                 const peer_key& address)
    : world_(world), local_(local), out_(out), address_(address) {
  self_.connection = out.id();
  self_.loop = loop;
  self_.name = std::move(name);
  is_admin_ = is_admin_name(self_.name.c_str());
}

// The loop's list holds plain pointers, so a session must not be destroyed while still in it.
// After end() or end_quietly() room_ is null and nothing is left to do here.
session::~session() {
  if (room_) local_.remove(room_->id, this);
}

// The name appears twice: for "ann" and the format "%s waves" the result is "ann: ann waves".
// snprintf cuts the formatted part if it outgrows the buffer.
std::string session::presence(const char* format) const {
  char text[NAME_SIZE + 32];
  snprintf(text, sizeof text, format, self_.name.c_str());
  return self_.name + ": " + text;
}

void session::reply(const std::string& text) { out_.send(std::make_shared<const std::string>(text)); }

// Changes only this loop's side; the registry's membership is changed by the callers. The old room
// goes first because add() overwrites the index that remove() needs. A null target just leaves.
void session::move_to(const std::shared_ptr<room>& target, membership place) {
  if (room_) local_.remove(room_->id, this);
  room_ = target;
  place_ = place;
  if (room_) local_.add(room_->id, this);
}

void session::start() {
  bool created = false;
  std::string joined = presence(FMT_JOINED_CHAT);
  room_registry::creation_rights rights;
  auto result = world_.rooms.join(LOBBY_NAME, "", self_, rights, joined, &created);
  // Without lobby the session stays without a room, and say() then ignores its chat lines.
  if (result.status != room_registry::join_status::joined) return;
  // The place carries the sequence number of the join, so a line already in the history sent below
  // is not delivered a second time.
  move_to(result.target, result.place);
  server_log("MESSAGE", ("[" + room_->name + "] " + joined).c_str());
  if (!config.motd.empty()) {
    char motd[512];
    snprintf(motd, sizeof motd, FMT_MOTD, config.motd.c_str());
    reply(motd);
  }
  send_history(result.history);
  send_topic();
  fetch_waiting();
}

void session::leave_room(const std::string& announce) {
  if (!room_) return;
  // move_to() clears room_ and place_, so both are copied first; the copied pointer also keeps the
  // room alive until leave() returns.
  std::shared_ptr<room> from = room_;
  uint64_t ticket = place_.ticket;
  move_to(nullptr, membership{});
  world_.rooms.leave(from, ticket, self_, announce);
}

// Shares ended_ with end_quietly(): whichever runs first does the work, and handle_line() ignores
// lines from then on.
void session::end() {
  if (ended_) return;
  ended_ = true;
  server_log("DISCONNECT", self_.name.c_str());
  std::string farewell = presence(FMT_LEFT_CHAT);
  // Copied now, since room_ is null after leave_room().
  std::string room_name = room_ ? room_->name : "";
  leave_room(farewell);
  if (!room_name.empty()) server_log("MESSAGE", ("[" + room_name + "] " + farewell).c_str());
  world_.users.remove(self_);
}

void session::end_quietly() {
  if (ended_) return;
  ended_ = true;
  if (room_) local_.remove(room_->id, this);
  room_ = nullptr;
  world_.users.remove(self_);
}

// A refused line is neither logged nor looked at: a flood then costs one
// log line per window, not one per line.
void session::rate_refuse(bool first) {
  if (first) {
    std::string who = self_.name;
    if (config.log_addresses) who += " from " + peer_key_text(address_);
    server_log("WARN", ("Rate limit hit by " + who).c_str());
  }
  reply(REPLY_RATE_LIMIT);
}

void session::say(const std::string& text) {
  if (!room_) return;
  if (muted()) return;
  if (is_word_banned(text.c_str())) {
    // Hands back the count that handle_line() took for this very line, so a line refused for its
    // words does not use up the window.
    world_.rates.give_back(self_.name, address_, last_rate_);
    server_log("WARN", ("Banned word in a line of " + self_.name + "; not sent").c_str());
    reply(REPLY_BANNED);
    return;
  }
  server_log("DEBUG", "Broadcasting message");
  console_printf_at(log_level::debug, "Broadcasting message: %s\n", text.c_str());
  // False when the ticket is no longer in the room, for example after a kick whose action has not
  // reached this session yet; the line is then not logged as said.
  if (room_->say(self_, place_.ticket, text, false)) {
    server_log("MESSAGE", ("[" + room_->name + "] " + self_.name + ": " + text).c_str());
  }
}

// Commands count like chat lines. Those whose text reaches other users
// (a room name, a private message, an action) pass the banned-word filter
// first, on the text behind the command word; a refused one is not counted.
void session::command(session_line_kind kind, const char* text) {
  bool filtered = kind == SESSION_JOIN || kind == SESSION_MSG || kind == SESSION_ME || kind == SESSION_TOPIC;
  if (filtered && is_word_banned(command_arguments(text))) {
    world_.rates.give_back(self_.name, address_, last_rate_);
    server_log("WARN", ("Banned word in a command of " + self_.name + "; refused").c_str());
    reply(REPLY_BANNED);
    return;
  }
  switch (kind) {
    case SESSION_JOIN: command_join(text); break;
    case SESSION_ROOMS: command_rooms(); break;
    case SESSION_WHO: command_who(); break;
    case SESSION_MSG: command_msg(text); break;
    case SESSION_ME: command_me(text); break;
    case SESSION_PART: command_part(); break;
    case SESSION_TOPIC: command_topic(text); break;
    case SESSION_KEEP: command_keep(); break;
    case SESSION_DELROOM: command_delroom(text); break;
    case SESSION_OP: command_op(text, true); break;
    case SESSION_DEOP: command_op(text, false); break;
    case SESSION_KICK: command_kick(text); break;
    case SESSION_BAN: command_ban(text, true); break;
    case SESSION_UNBAN: command_ban(text, false); break;
    case SESSION_MUTE: command_mute(text); break;
    case SESSION_UNKNOWN: command_unknown(text); break;
    // Not reached from handle_line(), which passes chat lines to say().
    case SESSION_CHAT: break;
  }
}

void session::handle_line(const char* text) {
  if (ended_) return;
  // Counted before anything else is done with the line. The verdict is kept because say() and
  // command() may give it back.
  last_rate_ = world_.rates.take(self_.name, address_, world_.now_ms());
  if (!last_rate_.allowed) {
    rate_refuse(last_rate_.first_refusal);
    return;
  }
  char logged[LOGGED_TEXT_SIZE];
  command_log_form(text, logged, sizeof logged);
  server_log("RECV", ("Received from " + self_.name + ": " + logged).c_str());
  server_log("DEBUG", "Received message");
  console_printf_at(log_level::debug, "Message from %s: %s\n", self_.name.c_str(), logged);

  session_line_kind kind = classify_session_line(text);
  if (kind == SESSION_CHAT) {
    say(text);
  } else {
    command(kind, text);
  }
}

// Only answers: the line never reaches handle_line(), so it is neither counted nor logged here.
void session::refuse_too_long() { reply(REPLY_TOO_LONG); }
