// The schema of chat.db: its tables as every version made them, the check of
// an existing file, and the columns added in place for the account rules.
#include "store/account_schema.h"

#include <utility>
#include <vector>

#include "common/names.h"
#include "store/account_sql.h"

namespace {

constexpr const char* TABLES[] = {
    "CREATE TABLE IF NOT EXISTS users ("
    "username TEXT PRIMARY KEY, password TEXT, role INTEGER)",
    "CREATE TABLE IF NOT EXISTS rooms ("
    "name TEXT PRIMARY KEY, description TEXT, is_private INTEGER, password TEXT)",
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "room TEXT, sender TEXT, content TEXT, timestamp INTEGER, "
    "FOREIGN KEY (room) REFERENCES rooms (name), "
    "FOREIGN KEY (sender) REFERENCES users (username))",
};

constexpr char SEED_LOBBY[] =
    "INSERT OR IGNORE INTO rooms (name, description, is_private, password) "
    "VALUES ('lobby', 'Default chat room', 0, NULL)";

constexpr const char* USER_COLUMNS[] = {"username", "password", "role"};  // what every version has

// Added in place. skeleton: user_name_skeleton of the name, unique, so that
// no two look-alike names can both be stored. password_chars: 64 when the
// stored crypt covers the whole password word; NULL for accounts stored from
// its first 63 characters, as every account was before.
constexpr const char* ADDED_COLUMNS[][2] = {{"skeleton", "TEXT"}, {"password_chars", "INTEGER"}};
constexpr char SKELETON_INDEX[] = "CREATE UNIQUE INDEX IF NOT EXISTS users_skeleton ON users (skeleton)";

bool execute(sqlite3* db, const std::string& sql, std::string* cause) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
  *cause = error ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  return false;
}

// A page-level check that reads every page: a file whose pages are damaged
// but whose header is intact would otherwise start and fail logins later.
bool quick_check(sqlite3* db, std::string* cause) {
  account_statement check(db, "PRAGMA quick_check");
  if (!check.ok()) {
    *cause = sqlite3_errmsg(db);
    return false;
  }
  const int step = check.step();
  if (step != SQLITE_ROW) {
    *cause = sqlite3_errmsg(db);
    return false;
  }
  const std::string first = check.text(0);
  if (first == "ok") return true;
  *cause = "integrity check failed: " + first;
  return false;
}

// The names of the users table's columns, or false with *cause set.
bool user_columns(sqlite3* db, std::vector<std::string>* columns, std::string* cause) {
  account_statement info(db, "SELECT name FROM pragma_table_info('users')");
  if (!info.ok()) {
    *cause = sqlite3_errmsg(db);
    return false;
  }
  int step = 0;
  while ((step = info.step()) == SQLITE_ROW) columns->push_back(info.text(0));
  if (step == SQLITE_DONE) return true;
  *cause = sqlite3_errmsg(db);
  return false;
}

bool has(const std::vector<std::string>& columns, const std::string& name) {
  for (const std::string& column : columns) {
    if (column == name) return true;
  }
  return false;
}

bool columns_check_and_add(sqlite3* db, std::string* cause) {
  std::vector<std::string> columns;
  if (!user_columns(db, &columns, cause)) return false;
  for (const char* column : USER_COLUMNS) {
    if (!has(columns, column)) {
      *cause = std::string("table users has no column ") + column;
      return false;
    }
  }
  for (const auto& added : ADDED_COLUMNS) {
    if (has(columns, added[0])) continue;
    if (!execute(db, std::string("ALTER TABLE users ADD COLUMN ") + added[0] + " " + added[1], cause)) return false;
  }
  return execute(db, SKELETON_INDEX, cause);
}

// Gives each row without a skeleton its own, unless another row has it.
bool skeletons_fill(sqlite3* db, std::string* cause) {
  std::vector<std::string> names;
  {
    account_statement missing(db, "SELECT username FROM users WHERE skeleton IS NULL AND username IS NOT NULL");
    if (!missing.ok()) {
      *cause = sqlite3_errmsg(db);
      return false;
    }
    int step = 0;
    while ((step = missing.step()) == SQLITE_ROW) names.push_back(missing.text(0));
    if (step != SQLITE_DONE) {
      *cause = sqlite3_errmsg(db);
      return false;
    }
  }
  if (names.empty()) return true;
  if (!execute(db, "BEGIN IMMEDIATE", cause)) return false;
  account_statement fill(db, "UPDATE OR IGNORE users SET skeleton = ? WHERE username = ? AND skeleton IS NULL");
  bool filled = fill.ok();
  for (size_t i = 0; filled && i < names.size(); ++i) {
    sqlite3_reset(fill.get());
    filled = fill.bind(1, user_name_skeleton(names[i])) && fill.bind(2, names[i]) && fill.step() == SQLITE_DONE;
  }
  if (!filled) {
    *cause = sqlite3_errmsg(db);
    std::string ignored;
    execute(db, "ROLLBACK", &ignored);
    return false;
  }
  return execute(db, "COMMIT", cause);
}

}  // namespace

bool account_schema_prepare(sqlite3* db, std::string* cause) {
  if (!quick_check(db, cause)) return false;
  // WAL lets readers go on while a registration commits; the mode stays
  // with the file, so every later connection has it.
  if (!execute(db, "PRAGMA journal_mode = WAL", cause)) return false;
  for (const char* sql : TABLES) {
    if (!execute(db, sql, cause)) return false;
  }
  if (!columns_check_and_add(db, cause)) return false;
  if (!skeletons_fill(db, cause)) return false;
  // Its outcome does not matter: an existing lobby row is left as it is.
  std::string ignored;
  execute(db, SEED_LOBBY, &ignored);
  return true;
}
