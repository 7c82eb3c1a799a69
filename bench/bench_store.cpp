// Writing chat.db with the benchmark's accounts, in the server's schema.
#include "bench_store.h"

#include <crypt.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "bench_users.h"
#include "common/names.h"

namespace {

// The server's tables, as it creates them itself when chat.db is new.
constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS users ("
    "username TEXT PRIMARY KEY, password TEXT, role INTEGER, skeleton TEXT, password_chars INTEGER)",
    "CREATE TABLE IF NOT EXISTS rooms ("
    "name TEXT PRIMARY KEY, description TEXT, is_private INTEGER, password TEXT)",
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "room TEXT, sender TEXT, content TEXT, timestamp INTEGER, "
    "FOREIGN KEY (room) REFERENCES rooms (name), "
    "FOREIGN KEY (sender) REFERENCES users (username))",
    "INSERT OR IGNORE INTO rooms (name, description, is_private, password) "
    "VALUES ('lobby', 'Default chat room', 0, NULL)",
};

// The "$6$" prefix selects SHA-512 in crypt_r. With the salt fixed, one hash computed once serves
// every account.
constexpr char SETTING[] = "$6$b3e4c5d6e7f80912";

// Closes the database on every return path. A close with a transaction still open rolls it back,
// so a failed load leaves no accounts behind.
struct database_owner {
  sqlite3* handle = nullptr;
  ~database_owner() { sqlite3_close(handle); }
};

// Finalizes before the caller's database_owner closes; sqlite3_close refuses while a statement is
// still alive.
struct statement_owner {
  sqlite3_stmt* handle = nullptr;
  ~statement_owner() { sqlite3_finalize(handle); }
};

// Copies SQLite's message into error while db is still open, and returns 0 so that callers can
// return the call itself.
int failed(char* error, size_t error_size, const char* what, sqlite3* db) {
  snprintf(error, error_size, "chat.db: %s: %s", what, db ? sqlite3_errmsg(db) : "");
  return 0;
}

// Reuses one prepared statement for all names. The username is the primary key, so a name given
// twice fails the whole load; 64 is the length of BENCH_DIGEST.
int insert_all(sqlite3* db, const std::vector<std::string>& names, const char* hashed, char* error,
               size_t error_size) {
  statement_owner insert;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO users (username, password, role, skeleton, password_chars) "
                         "VALUES (?, ?, 0, ?, 64)",
                         -1, &insert.handle, nullptr) != SQLITE_OK) {
    return failed(error, error_size, "prepare", db);
  }
  for (const std::string& name : names) {
    // A statement that has been stepped takes no new bindings until it is reset.
    sqlite3_reset(insert.handle);
    sqlite3_bind_text(insert.handle, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.handle, 2, hashed, -1, SQLITE_STATIC);
    const std::string skeleton = user_name_skeleton(name);
    // Copied, because the binding outlives this pass's skeleton string.
    sqlite3_bind_text(insert.handle, 3, skeleton.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert.handle) != SQLITE_DONE) return failed(error, error_size, "insert", db);
  }
  return 1;
}

}  // namespace

int store_create(const char* path, const std::vector<std::string>& names, char* error,
                 size_t error_size) {
  error[0] = '\0';
  // O_EXCL turns down a file that already exists, and creating it here sets the mode before SQLite
  // opens it; SQLite takes an empty file as a new database.
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed(error, error_size, "cannot create", nullptr);
  close(fd);
  // hashed points into this buffer, so it has to live until the last insert.
  auto area = std::make_unique<crypt_data>();
  // Accounts of the whole digest, as the server stores new ones, so that a
  // login costs one crypt and no rewrite.
  const char* hashed = crypt_r(BENCH_DIGEST, SETTING, area.get());
  if (!hashed || hashed[0] == '*') {
    snprintf(error, error_size, "chat.db: SHA-512 crypt failed");
    return 0;
  }
  database_owner db;
  if (sqlite3_open_v2(path, &db.handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return failed(error, error_size, "open", db.handle);
  }
  for (const char* sql : SCHEMA) {
    if (sqlite3_exec(db.handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failed(error, error_size, "schema", db.handle);
    }
  }
  // One transaction for all accounts; otherwise each insert would be a commit of its own.
  if (sqlite3_exec(db.handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !insert_all(db.handle, names, hashed, error, error_size) ||
      sqlite3_exec(db.handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // insert_all has already written its reason; a failed BEGIN or COMMIT leaves error empty.
    if (!error[0]) failed(error, error_size, "commit", db.handle);
    return 0;
  }
  return 1;
}
