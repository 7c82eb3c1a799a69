// The chat store's interface: kept rooms, room history and offline messages,
// as records and abstract classes that a SQLite or a PostgreSQL store
// implements. No SQL and no engine header here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Times are Unix seconds of the wall clock: they are shown to users and
// compared with the age limits, never used as timers.
using store_time = std::int64_t;

constexpr int OFFLINE_LIMIT = 100;                             // waiting for one recipient
constexpr store_time OFFLINE_KEEP_SECONDS = 30 * 24 * 3600;    // how long one waits
constexpr store_time SECONDS_PER_DAY = 24 * 3600;

// What a store call did. Every failure of the engine is `failed`, logged by
// the store itself as one ERROR line.
enum class store_result {
  ok,
  exists,     // the room is kept already (its name in any case)
  not_found,  // no kept room of that name
  full,       // the recipient has OFFLINE_LIMIT messages waiting
  refused,    // the record breaks a rule of the store (see the call)
  failed,     // the engine failed; nothing changed
};

// A room that outlives its members and restarts.
struct kept_room {
  std::string name;                    // as it was made; compared folded
  std::string owner;                   // user name, exact; empty for the seeded lobby
  bool is_private = false;
  std::string password_hash;           // SHA-512 crypt string, or empty: never the password
  std::string topic;                   // empty for none
  std::vector<std::string> operators;  // user names, exact, sorted
  std::vector<std::string> bans;       // user names, exact, sorted
  store_time created = 0;              // 0 when unknown (rows of older databases)
};

enum class history_kind { chat = 0, action = 1 };  // a chat line or a "/me" line

struct history_line {
  std::string room;  // the room's name as shown in the line
  std::string sender;
  std::string text;
  store_time time = 0;
  history_kind kind = history_kind::chat;
};

// One step of a history batch: a line to store or, with forget set, the
// removal of every earlier line of line.room (its other fields unused).
struct history_step {
  history_line line;
  bool forget = false;
};

struct offline_message {
  std::string recipient;  // user name, exact
  std::string sender;
  std::string text;
  store_time time = 0;    // when it was sent
};

// Room names compare without case: ASCII letters fold to lower case, every
// other byte stays as it is. This is the stored key of a room.
std::string room_key(std::string_view name);

// True when the two names have the same room_key, computed without copies.
bool room_names_equal(std::string_view a, std::string_view b);

// What history_write calls around its commit, so that the history writer
// can make the commit and its own bookkeeping one step for its readers.
class history_commit_fence {
 public:
  virtual void commit_begin() = 0;              // right before the commit
  virtual void commit_end(bool committed) = 0;  // right after it, once for each begin

 protected:
  ~history_commit_fence() = default;
};

// The history side alone, which the history writer needs. Every call is
// safe from any thread and may block on the engine (up to its busy wait):
// never call it on an event loop.
class history_store {
 public:
  virtual ~history_store() = default;

  // Applies the steps in order in one transaction: all or nothing. Returns
  // false (logged) when the transaction failed; nothing of it is stored.
  // When fence is not null its calls enclose the commit (not the inserts).
  virtual bool history_write(std::span<const history_step> steps,
                             history_commit_fence* fence = nullptr) = 0;

  // Fills *out with the last `count` stored lines of the room (any case),
  // oldest first; empty for count <= 0.
  virtual store_result history_recent(std::string_view room, int count,
                                      std::vector<history_line>* out) = 0;

  // Deletes every line, of every room, whose time is before `before`.
  virtual store_result history_prune(store_time before) = 0;
};

// Rooms and offline messages besides history. Thread-safety as above.
class chat_store : public history_store {
 public:
  // Stores a new kept room with its operators and bans. `refused` for an
  // empty name or a password_hash that is not a SHA-512 crypt string (so a
  // password in clear can never be stored); `exists` when a kept room has
  // that name in any case.
  virtual store_result room_keep(const kept_room& room) = 0;

  // Fills *out with the kept room of that name (any case).
  virtual store_result room_find(std::string_view name, kept_room* out) = 0;

  // Fills *out with every kept room, ordered by key. The lobby row that the
  // stores seed is among them, with an empty owner.
  virtual store_result room_list(std::vector<kept_room>* out) = 0;

  // Forgets the kept room with its operators and bans. Its history lines are
  // not touched here: the caller removes them through the history writer
  // (history_writer::forget_room), which orders the removal after the lines
  // still queued for that room.
  virtual store_result room_delete(std::string_view name) = 0;

  // Sets (empty: clears) the topic of a kept room. The store applies no
  // length rule.
  virtual store_result room_set_topic(std::string_view name, std::string_view topic) = 0;

  // Adds or removes one name from a kept room's operators or bans. Adding a
  // name that is there or removing one that is not is `ok` and changes
  // nothing; an empty user name is `refused`.
  virtual store_result room_add_operator(std::string_view name, std::string_view user) = 0;
  virtual store_result room_remove_operator(std::string_view name, std::string_view user) = 0;
  virtual store_result room_add_ban(std::string_view name, std::string_view user) = 0;
  virtual store_result room_remove_ban(std::string_view name, std::string_view user) = 0;

  // True when the kept room has a stored password hash and `password` hashes
  // to it. False for a room without one, an unknown room and any failure.
  // Costs one SHA-512 crypt (milliseconds), done outside the store's lock.
  virtual bool room_password_matches(std::string_view name, std::string_view password) = 0;

  // Stores one message for a recipient who is away. `full` when
  // OFFLINE_LIMIT messages younger than OFFLINE_KEEP_SECONDS wait for that
  // recipient already; the check and the insert are one transaction.
  virtual store_result offline_store(const offline_message& message) = 0;

  // Moves every message waiting for the recipient, oldest first, into *out
  // and removes them in the same transaction, so that two logins at once
  // never both get them. Messages older than OFFLINE_KEEP_SECONDS at `now`
  // are removed without being returned.
  virtual store_result offline_take(std::string_view recipient, store_time now,
                                    std::vector<offline_message>* out) = 0;

  // Deletes every message older than OFFLINE_KEEP_SECONDS at `now`.
  virtual store_result offline_prune(store_time now) = 0;
};
