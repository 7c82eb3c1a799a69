// The account store: the SQLite connection to chat.db, its schema, and the
// creation and checking of accounts with SHA-512 crypt password strings.
#include "store/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace {

constexpr size_t DB_ERROR_LINE_SIZE = 256;  // one ERROR line of the store and its NUL
constexpr size_t CAUSE_SIZE = 192;          // the cause quoted in such a line
constexpr size_t SALT_BYTES = 8;            // 16 hexadecimal digits of salt
constexpr size_t SETTING_SIZE = 32;         // "$6$", the salt and a NUL
constexpr char DATABASE_FILE[] = "chat.db";

// What a LOGIN for a name without a usable stored string is hashed against,
// so that it costs the same crypt as one for an existing account and its
// answer time does not tell which names exist. Stored strings name no
// rounds, and neither does this, so both take the default number.
constexpr char DUMMY_SETTING[] = "$6$5a17ed0dd1ce0b0e";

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

// 1 when the name has a row, 0 when it has none, -1 when the lookup fails;
// SQLite's error text then tells why.
int user_exists(const char* username) {
  statement lookup;
  if (!statement_prepare_for_user(&lookup, "SELECT username FROM users WHERE username = ?",
                                  username))
    return -1;
  const int step = sqlite3_step(lookup.handle);
  if (step == SQLITE_ROW) return 1;
  return step == SQLITE_DONE ? 0 : -1;
}

// Logs why the registration of username failed and returns -1, the result
// of every failure other than a taken name.
int registration_failed(const char* username, const char* cause) {
  char line[DB_ERROR_LINE_SIZE];
  snprintf(line, sizeof line, "Registration of %s failed: %s", username ? username : "", cause);
  server_log("ERROR", line);
  return -1;
}

// Stores the new account. Returns 1 once the row is committed, 0 when the
// name turned out to be taken after all, -1 after logging any other failure.
int user_insert(const char* username, const char* hashed) {
  statement insert;
  if (!statement_prepare_for_user(
          &insert, "INSERT INTO users (username, password, role) VALUES (?, ?, ?)", username) ||
      sqlite3_bind_text(insert.handle, 2, hashed, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_int(insert.handle, 3, 0) != SQLITE_OK)
    return registration_failed(username, sqlite3_errmsg(database));
  const int step = sqlite3_step(insert.handle);
  if (step == SQLITE_DONE) return 1;
  if (sqlite3_extended_errcode(database) == SQLITE_CONSTRAINT_PRIMARYKEY) return 0;
  return registration_failed(username, sqlite3_errmsg(database));
}

// Creates the file with mode 0600 when it is missing, before SQLite opens it,
// so that the password hashes are never readable by others, not even for a
// moment; an existing file and its mode are left as they are. Returns 1, or
// 0 with the system's reason in cause when no file of that name can be opened.
int database_file_prepare(char* cause, size_t cause_size) {
  const int fd = open(DATABASE_FILE, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    snprintf(cause, cause_size, "%s", strerror(errno));
    return 0;
  }
  close(fd);
  return 1;
}

// Logs "<what> chat.db: <cause>", closes the store and returns 0: the
// result of every failed start of the store.
int database_start_failed(const char* what, const char* cause) {
  char line[DB_ERROR_LINE_SIZE];
  snprintf(line, sizeof line, "%s %s: %s", what, DATABASE_FILE, cause);
  server_log("ERROR", line);
  // A failed open still hands back a handle that must be released.
  close_connection();
  return 0;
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
  char cause[CAUSE_SIZE];
  if (!database_file_prepare(cause, sizeof cause)) return database_start_failed("Cannot open database", cause);
  if (sqlite3_open_v2(DATABASE_FILE, &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    return database_start_failed("Cannot open database", sqlite3_errmsg(database));
  for (const char* sql : SCHEMA) {
    char* error = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      snprintf(cause, sizeof cause, "%s", error ? error : sqlite3_errmsg(database));
      sqlite3_free(error);
      // Without its schema the file is no account store.
      return database_start_failed("Database error:", cause);
    }
  }
  // Its outcome does not matter: an existing lobby row is left as it is.
  sqlite3_exec(database, SEED_LOBBY, nullptr, nullptr, nullptr);
  return 1;
}

int register_user(const char* username, const char* password) {
  if (!username || !password) return registration_failed(username, "no user name or password");
  if (!database) return registration_failed(username, "the database is not open");
  const int exists = user_exists(username);
  if (exists < 0) return registration_failed(username, sqlite3_errmsg(database));
  if (exists) return 0;

  char setting[SETTING_SIZE];
  if (!make_sha512_setting(setting, sizeof setting))
    return registration_failed(username, "no random bytes for the salt");
  const char* hashed = crypt_r(password, setting, &crypt_area);
  // Storing a failure marker would leave an account nobody can log in to.
  if (is_crypt_failure(hashed)) return registration_failed(username, "password hashing failed");
  return user_insert(username, hashed);
}

int authenticate_user(const char* username, const char* password) {
  if (!username || !password || !database) return 0;
  statement lookup;
  if (!statement_prepare_for_user(&lookup, "SELECT password FROM users WHERE username = ?",
                                  username))
    return 0;
  const char* stored = nullptr;
  if (sqlite3_step(lookup.handle) == SQLITE_ROW)
    stored = reinterpret_cast<const char*>(sqlite3_column_text(lookup.handle, 0));
  // An empty or marker string would otherwise be handed to crypt as a
  // setting; like a missing row it is answered after the dummy's crypt.
  const int usable = stored && stored[0] != '\0' && stored[0] != '*';
  const char* hashed = crypt_r(password, usable ? stored : DUMMY_SETTING, &crypt_area);
  if (!usable || is_crypt_failure(hashed)) return 0;
  return strcmp(hashed, stored) == 0;
}

void close_database() { close_connection(); }
