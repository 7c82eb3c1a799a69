// The SQLite chat store's kept rooms: the rooms rows and their operator and
// ban lists, all keyed by the folded room name.
#include <map>

#include "store/room_password.h"
#include "store/sqlite_chat_store.h"

namespace {

// Logs SQLite's current error text and returns the failed result in one expression. Callers use it
// before their transaction goes, so the text logged is that of the failing statement and not of
// the ROLLBACK.
store_result failed(sqlite3* db, const char* what) {
  sqlite_log_failure(db, what);
  return store_result::failed;
}

// The room columns, in the order room_from_row reads them.
constexpr char ROOM_COLUMNS[] =
    "SELECT name_key, name, owner, is_private, password, topic, created FROM rooms";

// Columns are read by position, so this and ROOM_COLUMNS must change together. Column 0, the
// folded key, is left to rooms_load. A NULL text comes back as "" and a NULL number as 0, so a row
// that never had an owner, topic or creation time still loads.
kept_room room_from_row(const sqlite_statement& row) {
  kept_room room;
  room.name = row.column_text(1);
  room.owner = row.column_text(2);
  room.is_private = row.column_int(3) != 0;
  room.password_hash = row.column_text(4);
  room.topic = row.column_text(5);
  room.created = row.column_int(6);
  return room;
}

// Appends the user names of `table` to the rooms in by_key, sorted by
// name: those of every room, or of the one with `key` when it is not null.
bool names_load(sqlite3* db, const char* table, bool operators, const std::string* key,
                std::map<std::string, kept_room>* by_key) {
  // A table name cannot be a bound parameter, so it is pasted into the SQL; callers pass fixed
  // literals here, and the room key is bound.
  const std::string sql = std::string("SELECT room_key, username FROM ") + table +
                          (key ? " WHERE room_key = ?" : "") + " ORDER BY room_key, username";
  sqlite_statement query(db, sql.c_str());
  if (!query.ok() || (key && !query.bind(1, *key))) return false;
  int step;
  while ((step = query.step()) == SQLITE_ROW) {
    const auto room = by_key->find(query.column_text(0));
    if (room == by_key->end()) continue;  // left by a room deleted elsewhere
    (operators ? room->second.operators : room->second.bans).push_back(query.column_text(1));
  }
  // The loop also ends on an error, so only SQLITE_DONE proves that the list is whole.
  return step == SQLITE_DONE;
}

// Every kept room, or only the one with `key` when it is not null.
bool rooms_load(sqlite3* db, const std::string* key, std::map<std::string, kept_room>* by_key) {
  const std::string sql = std::string(ROOM_COLUMNS) + (key ? " WHERE name_key = ?" : "");
  sqlite_statement query(db, sql.c_str());
  if (!query.ok() || (key && !query.bind(1, *key))) return false;
  int step;
  while ((step = query.step()) == SQLITE_ROW) by_key->emplace(query.column_text(0), room_from_row(query));
  // The room rows must be in by_key before the names are read, because names_load drops a name
  // whose room it does not find there.
  return step == SQLITE_DONE && names_load(db, "room_operators", true, key, by_key) &&
         names_load(db, "room_bans", false, key, by_key);
}

// Prepares one insert and runs it once per name. A name given twice is stored once: the primary
// key (room_key, username) makes the second insert a conflict, which OR IGNORE skips without an
// error.
bool names_insert(sqlite3* db, const char* table, const std::string& key,
                  const std::vector<std::string>& names) {
  const std::string sql =
      std::string("INSERT OR IGNORE INTO ") + table + " (room_key, username) VALUES (?, ?)";
  sqlite_statement insert(db, sql.c_str());
  if (!insert.ok()) return false;
  for (const std::string& name : names) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the binds.
    insert.reset();
    if (!insert.bind(1, key) || !insert.bind(2, name) || !insert.run()) return false;
  }
  return true;
}

// Parameters count the question marks, not the columns, as description is a literal NULL: name is
// 1, is_private 2, password 3, name_key 4, owner 5, topic 6 and created 7. Parameter 3 is bound
// last and only when there is a hash; an unbound parameter is stored as NULL.
bool room_row_insert(sqlite3* db, const kept_room& room, const std::string& key) {
  sqlite_statement insert(db,
                          "INSERT INTO rooms (name, description, is_private, password, name_key, "
                          "owner, topic, created) VALUES (?, NULL, ?, ?, ?, ?, ?, ?)");
  if (!insert.ok() || !insert.bind(1, room.name) ||
      !insert.bind(2, static_cast<std::int64_t>(room.is_private)) || !insert.bind(4, key) ||
      !insert.bind(5, room.owner) || !insert.bind(6, room.topic) || !insert.bind(7, room.created))
    return false;
  // No hash is NULL, as the seeded lobby row has it.
  if (!room.password_hash.empty() && !insert.bind(3, room.password_hash)) return false;
  return insert.run();
}

// Runs one statement with the room key and, when not empty, a user name.
// Returns the rows changed, or -1 on failure.
int change_run(sqlite3* db, const std::string& sql, const std::string& key,
               std::string_view user = {}) {
  sqlite_statement change(db, sql.c_str());
  if (!change.ok() || !change.bind(1, key) || (!user.empty() && !change.bind(2, user)) ||
      !change.run())
    return -1;
  // Counts the rows of the statement just run on this connection, so nothing else may run on it in
  // between; the callers hold main_mutex_.
  return sqlite3_changes(db);
}

}  // namespace

int sqlite_chat_store::room_exists_locked(const std::string& key) {
  sqlite_statement query(main_.get(), "SELECT 1 FROM rooms WHERE name_key = ?");
  if (!query.ok() || !query.bind(1, key)) return -1;
  const int step = query.step();
  if (step == SQLITE_ROW) return 1;
  return step == SQLITE_DONE ? 0 : -1;
}

// Adds a new room with its lists in one transaction and never overwrites: with "lobby" kept,
// keeping "Lobby" folds to the same key and returns exists. An empty name, or a password hash that
// is not in SHA-512 crypt form, is refused before the lock is taken.
store_result sqlite_chat_store::room_keep(const kept_room& room) {
  if (room.name.empty()) return store_result::refused;
  if (!room.password_hash.empty() && !is_sha512_crypt(room.password_hash))
    return store_result::refused;
  const std::string key = room_key(room.name);
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  // Declared after the lock, so it goes first: on an early return the rollback still runs with
  // main_mutex_ held. BEGIN IMMEDIATE also keeps other connections from adding the same room
  // between the check and the insert.
  sqlite_transaction transaction(db);
  if (!transaction.begun()) return failed(db, "keeping a room");
  const int exists = room_exists_locked(key);
  if (exists < 0) return failed(db, "keeping a room");
  if (exists) return store_result::exists;
  // Lists left by a room of that name deleted while another program held
  // the file would otherwise come back with the new room.
  if (change_run(db, "DELETE FROM room_operators WHERE room_key = ?", key) < 0 ||
      change_run(db, "DELETE FROM room_bans WHERE room_key = ?", key) < 0 ||
      !room_row_insert(db, room, key) || !names_insert(db, "room_operators", key, room.operators) ||
      !names_insert(db, "room_bans", key, room.bans) || !transaction.commit())
    return failed(db, "keeping a room");
  return store_result::ok;
}

// Loads into a map that can hold at most the one key. *out is written only when the result is ok.
store_result sqlite_chat_store::room_find(std::string_view name, kept_room* out) {
  const std::string key = room_key(name);
  std::map<std::string, kept_room> by_key;
  std::lock_guard<std::mutex> lock(main_mutex_);
  if (!rooms_load(main_.get(), &key, &by_key)) return failed(main_.get(), "reading a room");
  if (by_key.empty()) return store_result::not_found;
  *out = std::move(by_key.begin()->second);
  return store_result::ok;
}

// The map makes the order that of the folded keys. *out is emptied first, so after a failure it
// holds no rooms.
store_result sqlite_chat_store::room_list(std::vector<kept_room>* out) {
  out->clear();
  std::map<std::string, kept_room> by_key;
  std::lock_guard<std::mutex> lock(main_mutex_);
  if (!rooms_load(main_.get(), nullptr, &by_key)) return failed(main_.get(), "listing rooms");
  for (auto& entry : by_key) out->push_back(std::move(entry.second));
  return store_result::ok;
}

// Removes the room and both name lists together. The lists are deleted explicitly, as no foreign
// key ties them to rooms. History lines are not touched here.
store_result sqlite_chat_store::room_delete(std::string_view name) {
  const std::string key = room_key(name);
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  sqlite_transaction transaction(db);
  if (!transaction.begun()) return failed(db, "deleting a room");
  const int deleted = change_run(db, "DELETE FROM rooms WHERE name_key = ?", key);
  if (deleted < 0 || change_run(db, "DELETE FROM room_operators WHERE room_key = ?", key) < 0 ||
      change_run(db, "DELETE FROM room_bans WHERE room_key = ?", key) < 0)
    return failed(db, "deleting a room");
  // Returning without a commit rolls back, so names deleted above for a key without a room are
  // back afterwards; room_keep clears such names when it adds a room.
  if (deleted == 0) return store_result::not_found;
  if (!transaction.commit()) return failed(db, "deleting a room");
  return store_result::ok;
}

store_result sqlite_chat_store::room_set_topic(std::string_view name, std::string_view topic) {
  const std::string key = room_key(name);
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  sqlite_statement update(db, "UPDATE rooms SET topic = ? WHERE name_key = ?");
  if (!update.ok() || !update.bind(1, topic) || !update.bind(2, key) || !update.run())
    return failed(db, "setting a topic");
  // SQLite counts the rows matched by the WHERE, even when the value stays the same, so setting
  // the same topic again is ok and 0 means that no such room is kept.
  return sqlite3_changes(db) ? store_result::ok : store_result::not_found;
}

// The shared body of the four add and remove calls. Adding a name already listed or removing one
// that is not changes no row and still returns ok, so a call can be repeated. The user name is
// stored and compared as given; only the room name is folded.
store_result sqlite_chat_store::room_list_change(const char* table, bool add,
                                                 std::string_view name, std::string_view user) {
  // change_run takes an empty user as "no second parameter", which would leave the username NULL,
  // so it must not get that far.
  if (user.empty()) return store_result::refused;
  const std::string key = room_key(name);
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  const int exists = room_exists_locked(key);
  if (exists < 0) return failed(db, "changing a room's names");
  if (!exists) return store_result::not_found;
  // Both forms take the room key as parameter 1 and the user as parameter 2, the order in which
  // change_run binds them.
  const std::string sql = add ? std::string("INSERT OR IGNORE INTO ") + table +
                                    " (room_key, username) VALUES (?, ?)"
                              : std::string("DELETE FROM ") + table +
                                    " WHERE room_key = ? AND username = ?";
  if (change_run(db, sql, key, user) < 0) return failed(db, "changing a room's names");
  return store_result::ok;
}

store_result sqlite_chat_store::room_add_operator(std::string_view name, std::string_view user) {
  return room_list_change("room_operators", true, name, user);
}

store_result sqlite_chat_store::room_remove_operator(std::string_view name,
                                                     std::string_view user) {
  return room_list_change("room_operators", false, name, user);
}

store_result sqlite_chat_store::room_add_ban(std::string_view name, std::string_view user) {
  return room_list_change("room_bans", true, name, user);
}

store_result sqlite_chat_store::room_remove_ban(std::string_view name, std::string_view user) {
  return room_list_change("room_bans", false, name, user);
}

// Takes no lock itself, since room_find locks main_mutex_ and a std::mutex cannot be locked twice
// by one thread. False covers an unknown room, a failed read and a room without a password alike,
// so a caller must find out elsewhere whether a password is needed.
bool sqlite_chat_store::room_password_matches(std::string_view name, std::string_view password) {
  kept_room room;
  if (room_find(name, &room) != store_result::ok || room.password_hash.empty()) return false;
  // The crypt runs after room_find has let the lock go.
  return room_password_hash_matches(password, room.password_hash);
}
