// One admitted user's session: its room, its rate window, and what its lines
// ask for. A session lives on the loop that owns its connection and is used
// by that loop's thread alone; it reaches other users only through the room
// registry and the user directory, which hand lines to their loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/directory.h"
#include "chat/moderation.h"
#include "chat/persistence.h"
#include "chat/rooms.h"
#include "limits/peer_key.h"
#include "limits/rate_limits.h"

// What a received session line asks for: a line that begins with "/" is a
// command, named by its first white-space-separated word (compared exactly);
// every other line is a chat line.
enum session_line_kind {
  SESSION_JOIN,     // "/join", with or without a room after it
  SESSION_ROOMS,    // "/rooms"
  SESSION_WHO,      // "/who"
  SESSION_MSG,      // "/msg"
  SESSION_ME,       // "/me"
  SESSION_PART,     // "/part": back to lobby
  SESSION_TOPIC,    // "/topic [text]"
  SESSION_KEEP,     // "/keep": the room outlives its members and restarts
  SESSION_DELROOM,  // "/delroom <room>"
  SESSION_OP,       // "/op <name>"
  SESSION_DEOP,     // "/deop <name>"
  SESSION_KICK,     // "/kick <name> [reason]"
  SESSION_BAN,      // "/ban <name>"
  SESSION_UNBAN,    // "/unban <name>"
  SESSION_MUTE,     // "/mute <name> <minutes>"
  SESSION_UNKNOWN,  // any other word that begins with "/"
  SESSION_CHAT,     // a line that does not begin with "/"
};

// Classifies a NUL-terminated session line (command words compared without
// case); null counts as a chat line.
session_line_kind classify_session_line(const char* text);

// The connection of one session, as the session sees it. Owned by the loop.
class session_output {
 public:
  virtual ~session_output() = default;
  // Queues text for the peer. A queue that would pass its limit drops the
  // connection instead; it then closes at the end of the loop's turn.
  virtual void send(std::shared_ptr<const std::string> text) = 0;
  virtual uint64_t id() const = 0;
};

// The services every session shares; owned by the server.
struct chat_world {
  room_registry& rooms;
  user_directory& users;
  line_router& router;
  int64_t (*now_ms)();  // the monotonic clock; a test may give its own
  rate_limiter& rates;  // lines per account and per address, across sessions
  mute_book& mutes;
  chat_persistence* store = nullptr;  // kept rooms and messages for users away; null keeps none
};

class session;

// One loop's members of each room: the loop delivers the room lines it is
// posted to them. Loop thread only.
class loop_members {
 public:
  void add(uint64_t room_id, session* member);
  void remove(uint64_t room_id, session* member);
  // Hands line (sequence seq of the room) to every local member that joined
  // before it, but to the connection exclude.
  void deliver(uint64_t room_id, uint64_t seq, uint64_t exclude,
               const std::shared_ptr<const std::string>& line);

 private:
  std::unordered_map<uint64_t, std::vector<session*>> rooms_;
};

class session {
 public:
  session(chat_world& world, loop_members& local, session_output& out, int loop, std::string name,
          const peer_key& address);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // In lobby, announced there; then the message of the day.
  void start();
  // One line from the peer (NUL-terminated; framing has removed its end).
  void handle_line(const char* text);
  // A line longer than the limit was dropped.
  void refuse_too_long();
  // Its room hears "NAME left the chat" and it leaves; logged. Call once.
  void end();
  // At shutdown: it leaves nothing and tells no one.
  void end_quietly();

  const std::string& name() const { return self_.name; }
  bool is_admin() const { return is_admin_; }

  // Actions other loops hand to this session through its own loop:
  // The user was taken out of the room room_id (a kick, a deleted room):
  // it hears notice and is back in lobby.
  void removed_to_lobby(uint64_t room_id, const std::string& notice);
  // A reply that was worked out elsewhere (the store's answer, say).
  void deliver(const std::string& text) { reply(text); }
  // At login: the messages that waited for the user.
  void deliver_waiting(const std::vector<waiting_message>& messages);

 private:
  friend class loop_members;

  void say(const std::string& text);
  void command(session_line_kind kind, const char* text);
  void rate_refuse(bool first);
  void reply(const std::string& text);
  void move_to(const std::shared_ptr<room>& target, membership place);
  void leave_room(const std::string& announce);

  void command_join(const char* line);
  void command_rooms();
  void command_who();
  void command_msg(const char* line);
  void command_me(const char* line);
  void command_unknown(const char* line);
  void command_part();
  void command_topic(const char* line);
  void command_keep();
  void command_delroom(const char* line);
  void command_op(const char* line, bool on);
  void command_kick(const char* line);
  void command_ban(const char* line, bool on);
  void command_mute(const char* line);
  // "NAME: " and format (one %s, the user's name): a presence line's body.
  std::string presence(const char* format) const;
  // Into the room a join returned: its history, "You joined room:", its topic.
  void enter(const room_registry::join_result& joined);
  void send_history(const std::vector<history_entry>& lines);
  void send_topic();
  void fetch_waiting();
  // Into lobby, after the notice (if any); leaving (may be null) is the room
  // left in the same step. False when lobby would not take the user.
  bool join_lobby(const std::string& notice, const room_registry::departure* leaving = nullptr);
  void keep_offline(const std::string& name, const std::string& text);
  bool muted();
  // True when the user may moderate its room: its owner, one of its
  // operators, or an admin; else it is told so.
  bool may_moderate();
  void persist_changes();

  chat_world& world_;
  loop_members& local_;
  session_output& out_;
  member_ref self_;
  bool is_admin_ = false;
  std::shared_ptr<room> room_;  // the room its chat lines go to; null once ended
  membership place_;            // its entry there
  size_t local_index_ = 0;      // its place in loop_members' list of that room
  peer_key address_;            // its peer's address, for the address's window
  rate_verdict last_rate_;      // the window count of the line being handled
  bool ended_ = false;
};
