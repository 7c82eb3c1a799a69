// The account store: the SQLite connection to chat.db, its schema, and the
// creation and checking of accounts with SHA-512 crypt password strings.
#include "accounts.h"

#include <crypt.h>
#include <sqlite3.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace {

constexpr size_t DB_ERROR_LINE_SIZE = 256;  // "Database error: %s" and its NUL
constexpr size_t SALT_BYTES = 8;            // 16 hexadecimal digits of salt
constexpr size_t SETTING_SIZE = 32;         // "$6$", the salt and a NUL

sqlite3* database = nullptr;  // the one connection; null while the store is closed
crypt_data crypt_area;        // crypt_r's work area; only the main thread hashes

constexpr const char* SCHEMA[] = {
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

// Owns one prepared statement and finalizes it on every path out of a call.
struct statement {
  sqlite3_stmt* handle = nullptr;

  statement() = default;
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  ~statement() { sqlite3_finalize(handle); }
};

// Prepares sql on the open connection. Returns 1, or 0 when the store is
// closed or the statement does not prepare.
int statement_prepare(statement* stmt, const char* sql) {
  if (!database) return 0;
  return sqlite3_prepare_v2(database, sql, -1, &stmt->handle, nullptr) == SQLITE_OK;
}

// Prepares a statement with one text parameter, the user name, bound to it.
int statement_prepare_for_user(statement* stmt, const char* sql, const char* username) {
  if (!statement_prepare(stmt, sql)) return 0;
  return sqlite3_bind_text(stmt->handle, 1, username, -1, SQLITE_STATIC) == SQLITE_OK;
}

void close_connection() {
  sqlite3_close(database);
  database = nullptr;
}

// A taken name is reported as taken only when the lookup yields its row.
int user_exists(const char* username) {
  statement lookup;
  if (!statement_prepare_for_user(&lookup, "SELECT username FROM users WHERE username = ?",
                                  username))
    return 0;
  return sqlite3_step(lookup.handle) == SQLITE_ROW;
}

// Fills setting with "$6$" and 16 lowercase hexadecimal digits of salt drawn
// from the kernel's random source, so that salts cannot be predicted from
// the start time. Returns 0 when no random bytes can be had.
int make_sha512_setting(char* setting, size_t size) {
  unsigned char salt[SALT_BYTES];
  size_t filled = 0;
  while (filled < sizeof salt) {
    const ssize_t got = getrandom(salt + filled, sizeof salt - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    filled += static_cast<size_t>(got);
  }
  uint64_t bits = 0;
  for (unsigned char byte : salt) bits = (bits << 8) | byte;
  return snprintf(setting, size, "$6$%016llx", static_cast<unsigned long long>(bits)) == 19;
}

// crypt marks a failed hash with a string that starts with "*".
int is_crypt_failure(const char* hashed) { return !hashed || hashed[0] == '*'; }

}  // namespace

int init_database() {
  close_connection();
  if (sqlite3_open("chat.db", &database) != SQLITE_OK) {
    server_log("ERROR", "Cannot open database");
    // A failed open still hands back a handle that must be released.
    close_connection();
    return 0;
  }
  for (const char* sql : SCHEMA) {
    char* error = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      char line[DB_ERROR_LINE_SIZE];
      snprintf(line, sizeof line, "Database error: %s", error ? error : sqlite3_errmsg(database));
      sqlite3_free(error);
      server_log("ERROR", line);
      // Without its schema the file is no account store: every later
      // operation fails as on a store that never opened.
      close_connection();
      return 0;
    }
  }
  // Its outcome does not matter: an existing lobby row is left as it is.
  sqlite3_exec(database, SEED_LOBBY, nullptr, nullptr, nullptr);
  return 1;
}

int register_user(const char* username, const char* password) {
  if (!username || !password || !database) return 0;
  if (user_exists(username)) return 0;

  char setting[SETTING_SIZE];
  if (!make_sha512_setting(setting, sizeof setting)) return 0;
  const char* hashed = crypt_r(password, setting, &crypt_area);
  // Storing a failure marker would leave an account nobody can log in to.
  if (is_crypt_failure(hashed)) return 0;

  statement insert;
  if (!statement_prepare_for_user(
          &insert, "INSERT INTO users (username, password, role) VALUES (?, ?, ?)", username))
    return 0;
  if (sqlite3_bind_text(insert.handle, 2, hashed, -1, SQLITE_STATIC) != SQLITE_OK) return 0;
  if (sqlite3_bind_int(insert.handle, 3, 0) != SQLITE_OK) return 0;
  return sqlite3_step(insert.handle) == SQLITE_DONE;
}

int authenticate_user(const char* username, const char* password) {
  if (!username || !password || !database) return 0;
  statement lookup;
  if (!statement_prepare_for_user(&lookup, "SELECT password FROM users WHERE username = ?",
                                  username))
    return 0;
  if (sqlite3_step(lookup.handle) != SQLITE_ROW) return 0;

  const char* stored = reinterpret_cast<const char*>(sqlite3_column_text(lookup.handle, 0));
  // An empty or marker string would otherwise be handed to crypt as a setting.
  if (!stored || stored[0] == '\0' || stored[0] == '*') return 0;
  const char* hashed = crypt_r(password, stored, &crypt_area);
  if (is_crypt_failure(hashed)) return 0;
  return strcmp(hashed, stored) == 0;
}

void close_database() { close_connection(); }
