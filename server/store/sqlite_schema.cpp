// The chat store's schema in chat.db and its upgrade in place.
#include "store/sqlite_schema.h"

#include <span>
#include <string>

#include "store/chat_store.h"
#include "store/sqlite_handle.h"

namespace {

// The two tables as the account store has always made them: created the
// same way here, so that opening the chat store first makes the same file.
constexpr const char* BASE_TABLES[] = {
    "CREATE TABLE IF NOT EXISTS rooms ("
    "name TEXT PRIMARY KEY, description TEXT, is_private INTEGER, password TEXT)",
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "room TEXT, sender TEXT, content TEXT, timestamp INTEGER, "
    "FOREIGN KEY (room) REFERENCES rooms (name), "
    "FOREIGN KEY (sender) REFERENCES users (username))",
};

struct added_column {
  const char* table;
  const char* column;
  const char* definition;  // what ALTER TABLE ADD COLUMN is given
};

// A history line of a room that is not kept has no rooms row: the foreign
// keys of messages stay, and hold, only because the store's connections run
// with foreign_keys off (SQLite's default).
constexpr added_column ADDED_COLUMNS[] = {
    {"rooms", "name_key", "name_key TEXT"},
    {"rooms", "owner", "owner TEXT"},
    {"rooms", "topic", "topic TEXT"},
    {"rooms", "created", "created INTEGER"},
    {"messages", "room_key", "room_key TEXT"},
    {"messages", "kind", "kind INTEGER NOT NULL DEFAULT 0"},
};

// The account store seeds the same row; whichever store opens a new file
// first makes it, and the other's insert changes nothing.
constexpr char SEED_LOBBY[] =
    "INSERT OR IGNORE INTO rooms (name, description, is_private, password, name_key) "
    "VALUES ('lobby', 'Default chat room', 0, NULL, 'lobby')";

// Rows written without a key, by older servers or another program.
constexpr const char* BACKFILL[] = {
    "UPDATE rooms SET name_key = chat_room_key(name) WHERE name_key IS NULL",
    "UPDATE messages SET room_key = chat_room_key(room) WHERE room_key IS NULL",
};

// Two kept rooms whose names differ only in case cannot both exist: the
// unique index refuses the second.
constexpr const char* NEW_OBJECTS[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS rooms_by_key ON rooms (name_key)",
    "CREATE INDEX IF NOT EXISTS messages_by_room ON messages (room_key, id)",
    "CREATE INDEX IF NOT EXISTS messages_by_time ON messages (timestamp)",
    "CREATE TABLE IF NOT EXISTS room_operators ("
    "room_key TEXT NOT NULL, username TEXT NOT NULL, PRIMARY KEY (room_key, username))",
    "CREATE TABLE IF NOT EXISTS room_bans ("
    "room_key TEXT NOT NULL, username TEXT NOT NULL, PRIMARY KEY (room_key, username))",
    "CREATE TABLE IF NOT EXISTS offline_messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL, sender TEXT NOT NULL, "
    "content TEXT NOT NULL, timestamp INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS offline_by_recipient ON offline_messages (recipient, id)",
    "CREATE INDEX IF NOT EXISTS offline_by_time ON offline_messages (timestamp)",
};

// 1 when the table has the column, 0 when not, -1 when it cannot be told.
int column_exists(sqlite3* db, const char* table, const char* column) {
  const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table +
                          "') WHERE name = ?";
  sqlite_statement query(db, sql.c_str());
  if (!query.ok() || !query.bind(1, std::string_view(column))) return -1;
  const int step = query.step();
  if (step == SQLITE_ROW) return 1;
  return step == SQLITE_DONE ? 0 : -1;
}

bool add_missing_columns(sqlite3* db) {
  for (const added_column& added : ADDED_COLUMNS) {
    const int exists = column_exists(db, added.table, added.column);
    if (exists < 0) return false;
    if (exists) continue;
    const std::string sql = std::string("ALTER TABLE ") + added.table + " ADD COLUMN " +
                            added.definition;
    if (!sqlite_exec(db, sql.c_str())) return false;
  }
  return true;
}

bool exec_all(sqlite3* db, std::span<const char* const> statements) {
  for (const char* sql : statements)
    if (!sqlite_exec(db, sql)) return false;
  return true;
}

void room_key_function(sqlite3_context* context, int, sqlite3_value** arguments) {
  const unsigned char* text = sqlite3_value_text(arguments[0]);
  if (!text) {
    sqlite3_result_null(context);
    return;
  }
  const std::string key = room_key(std::string_view(
      reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_value_bytes(arguments[0]))));
  sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool sqlite_register_room_key(sqlite3* db) {
  return sqlite3_create_function(db, "chat_room_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, room_key_function, nullptr, nullptr) == SQLITE_OK;
}

bool sqlite_schema_upgrade(sqlite3* db) {
  sqlite_transaction transaction(db);
  if (!transaction.begun() || !exec_all(db, BASE_TABLES) || !add_missing_columns(db) ||
      !sqlite_exec(db, SEED_LOBBY) || !exec_all(db, BACKFILL) || !exec_all(db, NEW_OBJECTS)) {
    sqlite_log_failure(db, "upgrading the schema");
    return false;
  }
  if (!transaction.commit()) {
    sqlite_log_failure(db, "committing the schema");
    return false;
  }
  return true;
}
