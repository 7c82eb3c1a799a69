// The room registry: every room with its members in join order and the
// sequence of its lines. Shared by every loop: the registry has one lock for
// its name table, each room one lock for its members and its sequence.
// Lock order: the registry's lock, then one room's; a router's mailbox locks
// are taken under a room's lock and take none themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Where a room hands its lines: the mailboxes of the loops that have members
// in it. Implemented by the connection layer; a test gives its own.
class line_router {
 public:
  virtual ~line_router() = default;
  // Queues line (sequence seq of room room_id) for loop's members of that
  // room, all but the connection exclude. Returns true when the loop must be
  // woken (wake() once the caller has released its locks). Any thread.
  virtual bool post_room_line(int loop, uint64_t room_id, uint64_t seq, uint64_t exclude,
                              std::shared_ptr<const std::string> line) = 0;
  // Queues line for one connection of loop. Same contract.
  virtual bool post_direct_line(int loop, uint64_t connection,
                                std::shared_ptr<const std::string> line) = 0;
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

class room {
 public:
  room(uint64_t id, std::string name, std::string password, int loops);

  const uint64_t id;  // never reused: a line for a room that went away finds no members
  const std::string name;

  // True when password opens the room: any password a public one, the own
  // one a private one.
  bool admits(const std::string& password) const;
  bool is_private() const { return !password_.empty(); }

  // Formats "[room] " + body and hands it to every member's loop but to the
  // connection exclude, in the room's one order. Returns false (nothing sent)
  // when from (a ticket) is not a member, unless from is 0. Takes the room's lock.
  bool say(const member_ref& sender, uint64_t from, const std::string& body);

  // Member count and names in join order. Take the room's lock.
  size_t member_count() const;
  std::vector<std::string> member_names() const;

 private:
  friend class room_registry;

  // The caller holds mutex_. Sends line to every member loop; collects the
  // loops to wake in wake.
  void send_locked(const std::shared_ptr<const std::string>& line, uint64_t exclude,
                   std::vector<int>& wake);
  membership add_locked(const member_ref& member);
  bool remove_locked(uint64_t ticket);

  const std::string password_;   // empty for a public room
  mutable std::mutex mutex_;
  uint64_t seq_ = 0;                        // sequence number of the latest line
  uint64_t next_ticket_ = 1;                // join order
  std::map<uint64_t, member_ref> members_;  // by ticket, so in join order
  std::vector<int> loop_members_;           // members per loop, by loop index
  line_router* router_ = nullptr;
};

class room_registry {
 public:
  // The registry makes lobby at once. loops: how many loops route lines.
  room_registry(line_router& router, int loops, std::string lobby_name);

  enum class join_status { joined, refused, no_room_name };
  struct join_result {
    join_status status = join_status::refused;
    std::shared_ptr<room> target;
    membership place;
  };

  // The room a joining member leaves, and what its other members hear.
  struct departure {
    std::shared_ptr<room> from;
    uint64_t ticket = 0;
    std::string announce;
  };

  // Finds the room called name (exact bytes) or creates it (private when
  // password is not empty) when may_create and fewer than max_rooms rooms
  // exist, and adds member in the same hold of the registry's lock, so that
  // the room cannot go away in between. A private room with another password
  // refuses. When announce is set, "[room] announce" goes to the room's
  // other members right after the member is in. With leaving, the member
  // leaves that room in the same step (its other members hear its announce;
  // an emptied room other than lobby goes away), so that a room list never
  // counts it twice or not at all. *created tells whether the room is new.
  join_result join(const std::string& name, const std::string& password, const member_ref& member,
                   bool may_create, int max_rooms, const std::string& announce, bool* created,
                   const departure* leaving = nullptr);

  // Takes the member out of the room, after telling the room's other members
  // "[room] NAME: announce" when announce is not empty. A room other than
  // lobby that has no members left goes away; returns true then.
  bool leave(const std::shared_ptr<room>& from, uint64_t ticket, const member_ref& member,
             const std::string& announce);

  // A member that joins the room it is in: when password opens it, the room
  // hears left_announce, the member moves to the end of the join order, and
  // the room hears joined_announce, in one hold of the room's lock.
  join_result rejoin(const std::shared_ptr<room>& target, uint64_t ticket, const member_ref& member,
                     const std::string& password, const std::string& left_announce,
                     const std::string& joined_announce);

  std::shared_ptr<room> lobby() const { return lobby_; }
  std::shared_ptr<room> find(const std::string& name) const;
  size_t room_count() const;

  // "Available Rooms:\n" and "- name (Members: n)\n" per room in creation
  // order, cut to fit limit bytes with "... and N more rooms\n".
  std::string room_list(size_t limit) const;

 private:
  bool leave_locked(const std::shared_ptr<room>& from, uint64_t ticket, const member_ref& member,
                    const std::string& announce, std::vector<int>& wake);

  line_router& router_;
  const int loops_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::shared_ptr<room>> by_name_;  // guarded by mutex_
  std::map<uint64_t, std::shared_ptr<room>> by_id_;                 // creation order; mutex_
  std::shared_ptr<room> lobby_;
};

// The text a room member list reply carries: "Members of %s (%d): " and the
// names separated by ", ", cut to fit limit bytes with "... and N more\n".
std::string member_list_text(const std::string& room_name, const std::vector<std::string>& names,
                             size_t limit);
