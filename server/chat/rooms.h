// The room registry: every room with its members in join order, the
// sequence of its lines, and what a room keeps (owner, topic, operators,
// bans). Shared by every loop: the registry has one lock for its name table,
// each room one lock for the rest. Lock order: the registry's lock, then one
// room's; a router's mailbox locks are taken under a room's lock and take
// none themselves.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class session;

// Where a room hands its lines: the mailboxes of the loops that have members
// in it. Implemented by the connection layer; a test gives its own. Any
// thread; each post returns true when the loop must be woken (wake() once the
// caller has released its locks).
class line_router {
 public:
  virtual ~line_router() = default;
  // Queues line (sequence seq of room room_id) for loop's members of that
  // room, all but the connection exclude.
  virtual bool post_room_line(int loop, uint64_t room_id, uint64_t seq, uint64_t exclude,
                              std::shared_ptr<const std::string> line) = 0;
  // Queues line for one connection of loop.
  virtual bool post_direct_line(int loop, uint64_t connection,
                                std::shared_ptr<const std::string> line) = 0;
  // Queues action for the session of one connection of loop (nothing when it
  // has none by then).
  virtual bool post_to_session(int loop, uint64_t connection, std::function<void(session&)> action) = 0;
  virtual void wake(int loop) = 0;
};

// Who a member is: its connection, the loop that owns it, its user name.
struct member_ref {
  uint64_t connection = 0;
  int loop = 0;
  std::string name;
};

// Where a member stands in a room: the ticket names its entry (and its place
// in join order); lines with a sequence number above seq reach it.
struct membership {
  uint64_t ticket = 0;
  uint64_t seq = 0;
};

// What a kept room is made of, as the store holds it.
struct room_record {
  std::string name;
  std::string owner;
  bool is_private = false;
  std::string password_crypt;  // SHA-512 crypt of the password; empty for a public room
  std::string topic;
  std::vector<std::string> operators;
  std::vector<std::string> bans;
  int64_t created = 0;         // seconds since the epoch
};

// One line of a room's history: chat and "/me" lines, never presence.
struct history_entry {
  std::string sender;
  std::string text;
  bool action = false;  // a "/me" line
  int64_t time = 0;     // seconds since the epoch
};

// Where a room's lines are kept beyond memory: called under the room's lock,
// in the room's order, so it must only queue. Null keeps nothing.
class history_sink {
 public:
  virtual ~history_sink() = default;
  virtual void line_said(const std::string& room_name, const history_entry& entry) = 0;
  virtual void room_gone(const std::string& room_name) = 0;
};

// The letters of a room name without case, so that "Den" and "den" are one.
std::string fold_room_name(const std::string& name);

class room {
 public:
  room(uint64_t id, std::string name, std::string owner, std::string password, int loops);

  const uint64_t id;        // never reused: a line for a room that went away finds no members
  const std::string name;   // as it was made
  const std::string owner;  // who made it ("" for lobby)

  bool is_private() const;

  // A chat line ("[room] sender: text") or an action ("[room] * sender
  // text") of sender, handed to every member's loop but the sender's
  // connection, in the room's one order, and kept in its history. Returns
  // false (nothing sent) when from (a ticket) is not a member.
  bool say(const member_ref& sender, uint64_t from, const std::string& text, bool action);
  // Hands text as it is to every member, in the room's one order.
  void notify(const std::string& text);

  size_t member_count() const;
  std::vector<std::string> member_names() const;

  std::string topic() const;
  void set_topic(const std::string& topic);
  bool is_operator(const std::string& user) const;
  bool set_operator(const std::string& user, bool on);  // false when nothing changed
  bool is_banned(const std::string& user) const;
  bool set_ban(const std::string& user, bool on);       // false when nothing changed
  bool kept() const;
  // The latest lines kept, oldest first.
  std::vector<history_entry> history() const;
  // Puts stored lines back, oldest first (at start).
  void restore_history(const std::vector<history_entry>& lines);

  // Takes every member called user out of the room and, in the room's one
  // order, hands action to each one's session and then notice to the room.
  // Returns how many there were.
  size_t remove_members_named(const std::string& user, const std::function<void(session&)>& action,
                              const std::string& notice);

  // The room as the store keeps it.
  room_record record() const;

 private:
  friend class room_registry;

  // The caller holds mutex_. Each sends to every member loop and collects
  // the loops to wake in wake.
  void send_locked(const std::shared_ptr<const std::string>& line, uint64_t exclude,
                   std::vector<int>& wake);
  membership add_locked(const member_ref& member);
  bool remove_locked(uint64_t ticket);
  bool admits_locked(const std::string& password);

  mutable std::mutex mutex_;
  std::string password_;        // the password in clear, as far as known
  std::string password_crypt_;  // its crypt, for a kept room
  std::string topic_;
  std::set<std::string> operators_;
  std::set<std::string> bans_;
  bool kept_ = false;
  int64_t created_ = 0;
  uint64_t seq_ = 0;                        // sequence number of the latest line
  uint64_t next_ticket_ = 1;                // join order
  std::map<uint64_t, member_ref> members_;  // by ticket, so in join order
  std::vector<int> loop_members_;           // members per loop, by loop index
  std::deque<history_entry> history_;       // the latest lines, oldest first
  size_t history_keep_ = 0;                 // lines history_ holds at most
  history_sink* sink_ = nullptr;
  line_router* router_ = nullptr;
};

class room_registry {
 public:
  // The registry makes lobby at once. loops: how many loops route lines;
  // history_lines: lines each room keeps for those who join (0 keeps none);
  // sink (may be null) keeps them beyond memory.
  room_registry(line_router& router, int loops, std::string lobby_name, size_t history_lines = 0,
                history_sink* sink = nullptr);

  enum class join_status { joined, refused, no_room_name, banned, too_many_rooms };
  struct join_result {
    join_status status = join_status::refused;
    std::shared_ptr<room> target;
    membership place;
    std::vector<history_entry> history;  // the room's lines up to the join, oldest first
  };

  // The room a joining member leaves, and what its other members hear.
  struct departure {
    std::shared_ptr<room> from;
    uint64_t ticket = 0;
    std::string announce;
  };

  // What a creator may make: whether at all, how many rooms in all, how many
  // of its own (0: no limit).
  struct creation_rights {
    bool may_create = true;
    int max_rooms = 100;
    int max_own_rooms = 0;
  };

  // Finds the room called name (letters without case) or creates it
  // (private when password is not empty) when the rights allow, and adds
  // member in the same hold of the registry's lock, so that the room cannot
  // go away in between. A private room with another password refuses, a ban
  // refuses. When announce is set, "[room] announce" goes to the room's
  // other members right after the member is in. With leaving, the member
  // leaves that room in the same step (its other members hear its announce;
  // an emptied room that is neither lobby nor kept goes away), so that a
  // room list never counts it twice or not at all. *created tells whether
  // the room is new.
  join_result join(const std::string& name, const std::string& password, const member_ref& member,
                   const creation_rights& rights, const std::string& announce, bool* created,
                   const departure* leaving = nullptr);

  // A member that joins the room it is in: when password opens it, the room
  // hears left_announce, the member moves to the end of the join order, and
  // the room hears joined_announce, in one hold of the room's lock.
  join_result rejoin(const std::shared_ptr<room>& target, uint64_t ticket, const member_ref& member,
                     const std::string& password, const std::string& left_announce,
                     const std::string& joined_announce);

  // Takes the member out of the room, after telling the room's other members
  // "[room] announce" when announce is not empty. A room that is neither
  // lobby nor kept and has no members left goes away; returns true then.
  bool leave(const std::shared_ptr<room>& from, uint64_t ticket, const member_ref& member,
             const std::string& announce);

  // Marks the room kept; a private room's password is from now on known to
  // the store only as its SHA-512 crypt.
  void keep(const std::shared_ptr<room>& target);
  // Removes the room (not lobby): every member's session gets action, in the
  // room's order. Returns the room, or null when there is none.
  std::shared_ptr<room> remove(const std::string& name, const std::function<void(session&)>& action);
  // Puts a kept room back as the store had it (at start).
  void restore(const room_record& record);

  // Lines said from now on are kept by sink too. Before the loops start.
  void attach_history(history_sink* sink);

  std::shared_ptr<room> lobby() const { return lobby_; }
  std::shared_ptr<room> find(const std::string& name) const;
  size_t room_count() const;

  // "Available Rooms:\n" and "- name (Members: n)\n" per room in creation
  // order ("(private)" behind a private one), cut to fit limit bytes with
  // "... and N more rooms\n".
  std::string room_list(size_t limit) const;

 private:
  bool leave_locked(const std::shared_ptr<room>& from, uint64_t ticket, const member_ref& member,
                    const std::string& announce, std::vector<int>& wake);
  void forget_locked(const std::shared_ptr<room>& gone);

  std::shared_ptr<room> make_room_locked(const std::string& name, const std::string& owner,
                                         const std::string& password);

  line_router& router_;
  const int loops_;
  const size_t history_keep_;
  history_sink* sink_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::shared_ptr<room>> by_key_;  // by room_key; guarded by mutex_
  std::map<uint64_t, std::shared_ptr<room>> by_id_;                // creation order; mutex_
  std::unordered_map<std::string, int> owned_;                     // rooms per creator; mutex_
  std::shared_ptr<room> lobby_;
};

// The text a room member list reply carries: "Members of %s (%d): " and the
// names separated by ", ", cut to fit limit bytes with "... and N more\n".
std::string member_list_text(const std::string& room_name, const std::vector<std::string>& names,
                             size_t limit);
