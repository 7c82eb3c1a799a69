// The account store: the connections to chat.db, lent one per concurrent
// caller, and the creation and checking of accounts with SHA-512 crypt
// password strings.
#include "store/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/names.h"
#include "log/log.h"
#include "store/account_schema.h"
#include "store/account_sql.h"

namespace {

constexpr size_t SALT_BYTES = 8;            // 16 hexadecimal digits of salt
constexpr size_t LEGACY_PASSWORD_CHARS = 63;  // what accounts were stored from before
constexpr int WHOLE_PASSWORD_CHARS = 64;    // password_chars of an account stored from all of it
constexpr char DATABASE_FILE[] = "chat.db";
constexpr char NOT_OPEN[] = "the database is not open";

// What a LOGIN for a name without a usable stored string is hashed against,
// so that it costs the same crypt as one for an existing account and its
// answer time does not tell which names exist. Stored strings name no
// rounds, and neither does this, so both take the default number.
constexpr char DUMMY_SETTING[] = "$6$5a17ed0dd1ce0b0e";

// The connections of the store. Each is used by one caller at a time: a
// call borrows one (or opens one) and gives it back when it is done.
struct connection_pool {
  std::mutex mutex;                       // guards every field
  bool open = false;                      // between accounts_open and accounts_close
  std::string path;                       // chat.db as an absolute path
  uint64_t generation = 0;                // counts the opens; older connections are closed
  std::vector<account_connection> idle;    // connections no call uses now
};

connection_pool& pool() {
  static connection_pool the_pool;  // made on first use: no constructor before main
  return the_pool;
}

// Every connection waits for a lock up to the busy time-out, and syncs each
// commit to disk before it returns, so that an answered registration
// survives a crash of the machine as well as a kill.
void connection_configure(sqlite3* db) {
  sqlite3_busy_timeout(db, ACCOUNTS_BUSY_TIMEOUT_MS);
  sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
}

// A connection lent to one call, given back to the pool when it goes.
class connection_lease {
 public:
  // Borrows an idle connection or opens a new one; ok() tells whether
  // there is one, else error() says why not.
  connection_lease() {
    connection_pool& p = pool();
    std::string path;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      if (!p.open) {
        error_ = NOT_OPEN;
        return;
      }
      generation_ = p.generation;
      if (!p.idle.empty()) {
        connection_ = std::move(p.idle.back());
        p.idle.pop_back();
        return;
      }
      path = p.path;
    }
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    connection_ = account_connection(db);
    if (opened != SQLITE_OK) {
      error_ = connection_.error();
      connection_ = account_connection();
      return;
    }
    connection_configure(db);
  }
  connection_lease(const connection_lease&) = delete;
  connection_lease& operator=(const connection_lease&) = delete;
  ~connection_lease() {
    if (!connection_.get()) return;
    connection_pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.open && p.generation == generation_) p.idle.push_back(std::move(connection_));
  }

  bool ok() const { return connection_.get() != nullptr; }
  sqlite3* db() const { return connection_.get(); }
  std::string error() const { return ok() ? connection_.error() : error_; }

 private:
  account_connection connection_;
  uint64_t generation_ = 0;
  std::string error_;  // why there is no connection
};

void set(std::string* out, const std::string& text) {
  if (out) *out = text;
}

// Creates the file with mode 0600 when it is missing, before SQLite opens it,
// so that the password hashes are never readable by others, not even for a
// moment; an existing file and its mode are left as they are. Returns true,
// or false with the system's reason in cause.
bool database_file_prepare(std::string* cause) {
  const int fd = open(DATABASE_FILE, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *cause = strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

// "$6$" and 16 lowercase hexadecimal digits of salt drawn from the kernel's
// random source, so that salts cannot be predicted from the start time.
// Empty when no random bytes can be had.
std::string make_sha512_setting() {
  unsigned char salt[SALT_BYTES];
  size_t filled = 0;
  while (filled < sizeof salt) {
    const ssize_t got = getrandom(salt + filled, sizeof salt - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    filled += static_cast<size_t>(got);
  }
  char setting[24];
  uint64_t bits = 0;
  for (unsigned char byte : salt) bits = (bits << 8) | byte;
  snprintf(setting, sizeof setting, "$6$%016llx", static_cast<unsigned long long>(bits));
  return setting;
}

// crypt of password with setting, or empty when it fails (crypt marks a
// failure with a string that starts with "*"). The work area is large
// (tens of KiB), so each call has its own on the heap.
std::string hash_password(const std::string& password, const char* setting) {
  auto area = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password.c_str(), setting, area.get());
  if (!hashed || hashed[0] == '*') return "";
  return hashed;
}

// A fresh stored string for password, or empty when one cannot be made.
std::string new_stored_string(const std::string& password) {
  const std::string setting = make_sha512_setting();
  return setting.empty() ? "" : hash_password(password, setting.c_str());
}

struct stored_account {
  bool found = false;        // the name has a row
  std::string password;      // its stored string
  bool whole_word = false;   // stored from the whole word (password_chars 64)
};

// Reads the row of name. Returns false with *reason set when it cannot.
bool account_read(sqlite3* db, const std::string& name, stored_account* out, std::string* reason) {
  account_statement lookup(db, "SELECT password, password_chars FROM users WHERE username = ?");
  if (!lookup.ok() || !lookup.bind(1, name)) {
    set(reason, sqlite3_errmsg(db));
    return false;
  }
  const int step = lookup.step();
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) {
    set(reason, sqlite3_errmsg(db));
    return false;
  }
  out->found = true;
  out->password = lookup.text(0);
  out->whole_word = !lookup.is_null(1) && sqlite3_column_int(lookup.get(), 1) >= WHOLE_PASSWORD_CHARS;
  return true;
}

// Stores the account again from the whole word, unless its string changed
// meanwhile. A failure costs nothing but the upgrade, so it is only logged.
void account_upgrade(sqlite3* db, const std::string& name, const std::string& password, const std::string& old) {
  const std::string stored = new_stored_string(password);
  account_statement update(db,
                          "UPDATE users SET password = ?, password_chars = ? WHERE username = ? AND password = ?");
  const bool done = !stored.empty() && update.ok() && update.bind(1, stored) &&
                    update.bind(2, WHOLE_PASSWORD_CHARS) && update.bind(3, name) && update.bind(4, old) &&
                    update.step() == SQLITE_DONE;
  if (done) return;
  const std::string cause = stored.empty() ? "password hashing failed" : sqlite3_errmsg(db);
  server_log("WARN", ("Could not store the whole password of " + name + ": " + cause).c_str());
}

bool is_usable(const std::string& stored) { return !stored.empty() && stored[0] != '*'; }

}  // namespace

bool accounts_open(std::string* error) {
  accounts_close();
  std::string cause;
  if (!database_file_prepare(&cause)) {
    set(error, std::string("Cannot open database ") + DATABASE_FILE + ": " + cause);
    return false;
  }
  std::error_code ignored;
  const std::string path = std::filesystem::absolute(DATABASE_FILE, ignored).string();
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // A failed open still hands back a handle that must be released.
  account_connection first(db);
  if (opened != SQLITE_OK) {
    set(error, std::string("Cannot open database ") + DATABASE_FILE + ": " + first.error());
    return false;
  }
  connection_configure(db);
  if (!account_schema_prepare(db, &cause)) {
    // Without its schema the file is no account store.
    set(error, std::string("Database error: ") + DATABASE_FILE + ": " + cause);
    return false;
  }
  connection_pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.open = true;
  p.path = path;
  p.idle.push_back(std::move(first));
  return true;
}

void accounts_close() {
  std::vector<account_connection> closing;
  connection_pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.open = false;
  ++p.generation;
  closing.swap(p.idle);
}

account_result accounts_register(const std::string& name, const std::string& password,
                                 const std::vector<std::string>& reserved, std::string* reason) {
  if (user_name_is_reserved(name, reserved)) return account_result::name_taken;
  connection_lease lease;
  if (!lease.ok()) {
    set(reason, lease.error());
    return account_result::store_error;
  }
  const std::string skeleton = user_name_skeleton(name);
  {
    // Saves the crypt for a name that is plainly taken; the unique index
    // below decides races.
    account_statement taken(lease.db(), "SELECT 1 FROM users WHERE username = ? OR skeleton = ?");
    if (!taken.ok() || !taken.bind(1, name) || !taken.bind(2, skeleton)) {
      set(reason, lease.error());
      return account_result::store_error;
    }
    const int step = taken.step();
    if (step == SQLITE_ROW) return account_result::name_taken;
    if (step != SQLITE_DONE) {
      set(reason, lease.error());
      return account_result::store_error;
    }
  }
  const std::string setting = make_sha512_setting();
  if (setting.empty()) {
    set(reason, "no random bytes for the salt");
    return account_result::store_error;
  }
  const std::string stored = hash_password(password, setting.c_str());
  // Storing a failure marker would leave an account nobody can log in to.
  if (stored.empty()) {
    set(reason, "password hashing failed");
    return account_result::store_error;
  }
  // One statement, so one transaction, committed (and synced) before the
  // answer: an answered registration survives a kill.
  account_statement insert(lease.db(),
                          "INSERT INTO users (username, password, role, skeleton, password_chars) "
                          "VALUES (?, ?, 0, ?, ?)");
  bool bound = insert.ok() && insert.bind(1, name) && insert.bind(2, stored) && insert.bind(3, skeleton);
  if (bound) {
    bound = password.size() > LEGACY_PASSWORD_CHARS ? insert.bind(4, WHOLE_PASSWORD_CHARS)
                                                    : sqlite3_bind_null(insert.get(), 4) == SQLITE_OK;
  }
  if (!bound) {
    set(reason, lease.error());
    return account_result::store_error;
  }
  if (insert.step() == SQLITE_DONE) return account_result::ok;
  const int code = sqlite3_extended_errcode(lease.db());
  if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE) return account_result::name_taken;
  set(reason, lease.error());
  return account_result::store_error;
}

account_result accounts_authenticate(const std::string& name, const std::string& password, bool* known,
                                     std::string* reason) {
  if (known) *known = false;
  connection_lease lease;
  if (!lease.ok()) {
    set(reason, lease.error());
    return account_result::store_error;
  }
  stored_account account;
  if (!account_read(lease.db(), name, &account, reason)) return account_result::store_error;
  if (known) *known = account.found;
  // An empty or marker string would otherwise be handed to crypt as a
  // setting; like a missing row it is answered after the dummy's crypt.
  const bool usable = account.found && is_usable(account.password);
  const std::string checked = account.whole_word ? password : password.substr(0, LEGACY_PASSWORD_CHARS);
  const std::string hashed = hash_password(checked, usable ? account.password.c_str() : DUMMY_SETTING);
  if (!usable || hashed.empty() || hashed != account.password) return account_result::bad_credentials;
  if (!account.whole_word && password.size() > LEGACY_PASSWORD_CHARS)
    account_upgrade(lease.db(), name, password, account.password);
  return account_result::ok;
}

account_result accounts_exists(const std::string& name, bool* exists, std::string* reason) {
  if (exists) *exists = false;
  connection_lease lease;
  if (!lease.ok()) {
    set(reason, lease.error());
    return account_result::store_error;
  }
  stored_account account;
  if (!account_read(lease.db(), name, &account, reason)) return account_result::store_error;
  if (exists) *exists = account.found;
  return account_result::ok;
}

int init_database() {
  std::string error;
  if (accounts_open(&error)) return 1;
  server_log("ERROR", error.c_str());
  return 0;
}

int register_user(const char* username, const char* password) {
  const std::string name = username ? username : "";
  std::string reason = "no user name or password";
  account_result result = account_result::store_error;
  if (username && password) result = accounts_register(name, password, {}, &reason);
  if (result == account_result::ok) return 1;
  if (result == account_result::name_taken) return 0;
  server_log("ERROR", ("Registration of " + name + " failed: " + reason).c_str());
  return -1;
}

int authenticate_user(const char* username, const char* password) {
  if (!username || !password) return 0;
  std::string reason;
  const account_result result = accounts_authenticate(username, password, nullptr, &reason);
  if (result == account_result::store_error && reason != NOT_OPEN)
    server_log("ERROR", (std::string("Login check of ") + username + " failed: " + reason).c_str());
  return result == account_result::ok;
}

void close_database() { accounts_close(); }
