// Tests of the account store on a real chat.db in a fresh directory: the
// schema and its upgrade in place, registration and login, look-alike and
// reserved names, whole digests, store failures told apart from wrong
// passwords, the failed-start paths, and calls from several threads.
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "scratch_dir.h"
#include "store/accounts.h"

namespace {

// Two digests as the client sends them, differing in the last character only.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string DIGEST_OTHER_END = DIGEST.substr(0, 63) + "9";

const char* result_name(account_result result) {
  switch (result) {
    case account_result::ok: return "ok";
    case account_result::bad_credentials: return "bad_credentials";
    case account_result::name_taken: return "name_taken";
    case account_result::store_error: return "store_error";
  }
  return "?";
}

::testing::AssertionResult is(account_result expected, account_result actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << result_name(expected) << ", got " << result_name(actual);
}

account_result enrol(const std::string& name, const std::string& password,
                     const std::vector<std::string>& reserved = {}) {
  return accounts_register(name, password, reserved, nullptr);
}

account_result check(const std::string& name, const std::string& password) {
  return accounts_authenticate(name, password, nullptr, nullptr);
}

// Runs each test in its own directory, where chat.db and server.log live,
// and reads chat.db through a second connection of its own.
class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(cwd_.entered());
    log_file_open_ = log_open("server.log");
  }
  // Both files close before cwd_ returns to the old directory and dir_ goes.
  void TearDown() override {
    accounts_close();
    log_close();
  }

  // Runs init_database and returns its result and what it printed.
  int init_and_capture(std::string* console) {
    ::testing::internal::CaptureStdout();
    const int result = init_database();
    fflush(stdout);
    log_flush(1000);  // the log thread writes what was queued
    *console = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // Expects "ERROR: <message>" on the console and, when the log file could
  // be opened, as a line of server.log.
  void expect_error_logged(const std::string& console, const std::string& message) {
    const std::string entry = "ERROR: " + message;
    EXPECT_NE(console.find(entry), std::string::npos) << "console: " << console;
    if (log_file_open_) {
      log_flush(1000);
      const std::string file = read_file("server.log");
      EXPECT_NE(file.find("] " + entry), std::string::npos) << "server.log: " << file;
    }
  }

  // Every row that sql yields, each as its columns joined by "|", NULL as "<null>".
  std::vector<std::string> query(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2("chat.db", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        if (i) row += '|';
        row += text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  void execute(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("chat.db", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  std::string stored_password(const std::string& name) {
    const std::vector<std::string> rows = query("SELECT password FROM users WHERE username = '" + name + "'");
    return rows.size() == 1 ? rows[0] : "<no single row>";
  }

  // A chat.db as the server made it before the account rules: three user
  // columns, passwords hashed from the first 63 characters of the word.
  void make_old_database(const std::vector<std::pair<std::string, std::string>>& accounts) {
    execute(
        "CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT, role INTEGER);"
        "CREATE TABLE rooms (name TEXT PRIMARY KEY, description TEXT, is_private INTEGER, password TEXT);"
        "INSERT INTO rooms VALUES ('lobby', 'Default chat room', 0, NULL)");
    int salt = 0;
    for (const auto& [name, word] : accounts) {
      crypt_data area {};
      const std::string setting = "$6$0ld5a1t" + std::to_string(salt++);
      const std::string stored = crypt_r(word.substr(0, 63).c_str(), setting.c_str(), &area);
      execute("INSERT INTO users VALUES ('" + name + "', '" + stored + "', 0)");
    }
  }

  ScratchDir dir_{"chat-accounts"};
  WorkingDirectory cwd_{dir_.path()};
  int log_file_open_ = 0;
};

const std::regex STORED_FORM(R"(^\$6\$[0-9a-f]{16}\$[./0-9A-Za-z]{86}$)");

TEST_F(AccountStore, FirstStartCreatesSchemaAndLobbyOnly) {
  ASSERT_TRUE(accounts_open(nullptr));
  const std::vector<std::string> tables = {"messages", "rooms", "users"};
  const std::string list_tables =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";
  EXPECT_EQ(query(list_tables), tables);
  EXPECT_EQ(query("SELECT name, type, pk FROM pragma_table_info('users')"),
            (std::vector<std::string>{"username|TEXT|1", "password|TEXT|0", "role|INTEGER|0", "skeleton|TEXT|0",
                                      "password_chars|INTEGER|0"}));
  EXPECT_EQ(query("SELECT name, \"unique\" FROM pragma_index_list('users') WHERE origin = 'c'"),
            (std::vector<std::string>{"users_skeleton|1"}));
  EXPECT_EQ(query("SELECT name, type, pk FROM pragma_table_info('rooms')"),
            (std::vector<std::string>{"name|TEXT|1", "description|TEXT|0", "is_private|INTEGER|0",
                                      "password|TEXT|0"}));
  EXPECT_EQ(query("SELECT name, type, pk FROM pragma_table_info('messages')"),
            (std::vector<std::string>{"id|INTEGER|1", "room|TEXT|0", "sender|TEXT|0", "content|TEXT|0",
                                      "timestamp|INTEGER|0"}));
  EXPECT_EQ(query("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('messages') ORDER BY \"from\""),
            (std::vector<std::string>{"rooms|room|name", "users|sender|username"}));
  EXPECT_EQ(query("PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
  const std::vector<std::string> lobby = {"lobby|Default chat room|0|<null>"};
  EXPECT_EQ(query("SELECT name, description, is_private, password FROM rooms"), lobby);

  // A restart keeps what is there, an edited lobby row included.
  execute("UPDATE rooms SET description = 'edited' WHERE name = 'lobby'");
  accounts_close();
  ASSERT_TRUE(accounts_open(nullptr));
  EXPECT_EQ(query(list_tables), tables);
  EXPECT_EQ(query("SELECT name, description FROM rooms"), (std::vector<std::string>{"lobby|edited"}));
}

TEST_F(AccountStore, RegisterThenLogin) {
  ASSERT_TRUE(accounts_open(nullptr));
  ASSERT_TRUE(is(account_result::ok, enrol("alice", DIGEST)));
  EXPECT_TRUE(std::regex_match(stored_password("alice"), STORED_FORM)) << stored_password("alice");
  EXPECT_EQ(query("SELECT role, skeleton, password_chars FROM users WHERE username = 'alice'"),
            (std::vector<std::string>{"0|allce|64"}));

  const struct {
    const char* name;
    std::string password;
    account_result expected;
    bool known;
  } cases[] = {
      {"alice", DIGEST, account_result::ok, true},
      {"alice", DIGEST_OTHER_END, account_result::bad_credentials, true},
      {"alice", DIGEST.substr(0, 63), account_result::bad_credentials, true},
      {"alice", DIGEST + "0", account_result::bad_credentials, true},
      {"Alice", DIGEST, account_result::bad_credentials, false},
      {"bob", DIGEST, account_result::bad_credentials, false},
  };
  for (const auto& c : cases) {
    bool known = !c.known;
    EXPECT_TRUE(is(c.expected, accounts_authenticate(c.name, c.password, &known, nullptr)))
        << c.name << " / " << c.password;
    EXPECT_EQ(known, c.known) << c.name;
  }
  bool exists = false;
  EXPECT_TRUE(is(account_result::ok, accounts_exists("alice", &exists, nullptr)));
  EXPECT_TRUE(exists);
  EXPECT_TRUE(is(account_result::ok, accounts_exists("ALICE", &exists, nullptr)));
  EXPECT_FALSE(exists);
}

TEST_F(AccountStore, LookAlikeAndReservedNamesAreTaken) {
  ASSERT_TRUE(accounts_open(nullptr));
  ASSERT_TRUE(is(account_result::ok, enrol("alice", "first")));
  const std::string before = stored_password("alice");
  const std::vector<std::string> reserved = {"admin", "lobby"};
  const struct {
    const char* name;
    account_result expected;
  } cases[] = {
      {"alice", account_result::name_taken}, {"Alice", account_result::name_taken},
      {"ALICE", account_result::name_taken}, {"aIice", account_result::name_taken},
      {"al1ce", account_result::name_taken}, {"admin", account_result::name_taken},
      {"ADM1N", account_result::name_taken}, {"L0bby", account_result::name_taken},
      {"alicia", account_result::ok},        {"administrator", account_result::ok},
  };
  for (const auto& c : cases) EXPECT_TRUE(is(c.expected, enrol(c.name, "second", reserved))) << c.name;
  EXPECT_EQ(stored_password("alice"), before);
  EXPECT_TRUE(is(account_result::ok, check("alice", "first")));
  EXPECT_TRUE(is(account_result::ok, enrol("admin", "pw"))) << "reserved only where a list says so";
}

// Threads register look-alikes of one name at the same moment: one wins.
TEST_F(AccountStore, RacingLookAlikesLeaveOneAccount) {
  ASSERT_TRUE(accounts_open(nullptr));
  const std::vector<std::string> names = {"racer", "RACER", "Racer", "rAcer", "raCER", "RACEr"};
  std::atomic<int> ready {0};
  std::atomic<int> won {0};
  std::atomic<int> taken {0};
  std::vector<std::thread> threads;
  for (const std::string& name : names) {
    threads.emplace_back([&, name] {
      ++ready;
      while (ready.load() < static_cast<int>(names.size())) std::this_thread::yield();
      const account_result result = enrol(name, DIGEST);
      won += result == account_result::ok;
      taken += result == account_result::name_taken;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(taken.load(), static_cast<int>(names.size()) - 1);
  EXPECT_EQ(query("SELECT count(*) FROM users WHERE skeleton = 'racer'"), (std::vector<std::string>{"1"}));
}

// Accounts and checks on several threads at once each use a connection of
// their own and all come out right.
TEST_F(AccountStore, ThreadsRegisterAndLogInSideBySide) {
  ASSERT_TRUE(accounts_open(nullptr));
  std::atomic<int> wrong {0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "user" + std::string(1, static_cast<char>('a' + t)) + std::to_string(i + 2);
        wrong += enrol(name, DIGEST) != account_result::ok;
        wrong += check(name, DIGEST) != account_result::ok;
        wrong += check(name, DIGEST_OTHER_END) != account_result::bad_credentials;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(query("SELECT count(*) FROM users"), (std::vector<std::string>{"20"}));
}

TEST_F(AccountStore, SamePasswordGetsDifferentSalts) {
  ASSERT_TRUE(accounts_open(nullptr));
  ASSERT_TRUE(is(account_result::ok, enrol("one", "shared")));
  ASSERT_TRUE(is(account_result::ok, enrol("two", "shared")));
  const std::string first = stored_password("one");
  const std::string second = stored_password("two");
  EXPECT_TRUE(std::regex_match(first, STORED_FORM)) << first;
  EXPECT_TRUE(std::regex_match(second, STORED_FORM)) << second;
  EXPECT_NE(first.substr(0, 20), second.substr(0, 20));
}

TEST_F(AccountStore, BrokenStoredStringsNeverMatch) {
  ASSERT_TRUE(accounts_open(nullptr));
  execute(
      "INSERT INTO users (username, password, role) VALUES ('empty', '', 0), ('null', NULL, 0), "
      "('marker', '*0', 0), ('bare', '$6$', 0), ('number', 42, 0)");
  const char* names[] = {"empty", "null", "marker", "bare", "number"};
  const char* passwords[] = {"", "*0", "$6$", "42", "x"};
  for (const char* name : names) {
    for (const char* password : passwords) {
      EXPECT_TRUE(is(account_result::bad_credentials, check(name, password))) << name << " / " << password;
    }
  }
}

// A chat.db of the old server opens as it is, gains the new columns, and
// its accounts, look-alikes stored side by side included, still log in.
TEST_F(AccountStore, OldDatabaseIsUpgradedInPlace) {
  make_old_database({{"alice", DIGEST}, {"Alice", DIGEST}, {"bob", "x"}});
  ASSERT_TRUE(accounts_open(nullptr));
  EXPECT_EQ(query("SELECT username, skeleton IS NULL FROM users ORDER BY rowid"),
            (std::vector<std::string>{"alice|0", "Alice|1", "bob|0"}))
      << "the second look-alike keeps no skeleton";
  EXPECT_EQ(query("SELECT count(*) FROM users WHERE password_chars IS NULL"), (std::vector<std::string>{"3"}));
  EXPECT_TRUE(is(account_result::ok, check("bob", "x")));
  EXPECT_TRUE(is(account_result::name_taken, enrol("ALICE", DIGEST)));
  EXPECT_TRUE(is(account_result::name_taken, enrol("B0B", DIGEST)));
  // A restart changes nothing more.
  accounts_close();
  ASSERT_TRUE(accounts_open(nullptr));
  EXPECT_EQ(query("SELECT count(*) FROM users"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(query("SELECT rooms.name FROM rooms"), (std::vector<std::string>{"lobby"}));
}

// An account stored from 63 characters is checked as before: any 64th
// character passes, until the first login with the whole digest stores it
// again from all 64. From then on only that digest logs in.
TEST_F(AccountStore, SixtyThreeCharacterAccountsAreStoredAgainAtLogin) {
  make_old_database({{"alice", DIGEST}, {"bob", DIGEST}});
  ASSERT_TRUE(accounts_open(nullptr));
  const std::string old = stored_password("alice");

  EXPECT_TRUE(is(account_result::ok, check("alice", DIGEST.substr(0, 63))));
  EXPECT_EQ(stored_password("alice"), old) << "63 characters are no reason to store it again";
  std::string other_start = DIGEST;
  other_start[0] = '0';
  EXPECT_TRUE(is(account_result::bad_credentials, check("alice", other_start)));
  EXPECT_EQ(stored_password("alice"), old);

  EXPECT_TRUE(is(account_result::ok, check("alice", DIGEST)));
  const std::string upgraded = stored_password("alice");
  EXPECT_NE(upgraded, old);
  EXPECT_TRUE(std::regex_match(upgraded, STORED_FORM)) << upgraded;
  EXPECT_EQ(query("SELECT password_chars FROM users WHERE username = 'alice'"), (std::vector<std::string>{"64"}));
  EXPECT_TRUE(is(account_result::ok, check("alice", DIGEST)));
  EXPECT_TRUE(is(account_result::bad_credentials, check("alice", DIGEST_OTHER_END)));
  EXPECT_TRUE(is(account_result::bad_credentials, check("alice", DIGEST.substr(0, 63))));

  // bob's first login with the whole digest happens to end differently: the
  // account is stored from the word that logged in.
  EXPECT_TRUE(is(account_result::ok, check("bob", DIGEST_OTHER_END)));
  EXPECT_TRUE(is(account_result::bad_credentials, check("bob", DIGEST)));
}

TEST_F(AccountStore, RegistrationSurvivesAKill) {
  // The child opens its own connection, so that none is shared across the
  // fork, and is killed with it still open straight after the answer.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (accounts_open(nullptr) && enrol("durable", DIGEST) == account_result::ok) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "registration failed in the child";
  ASSERT_TRUE(accounts_open(nullptr));
  EXPECT_TRUE(is(account_result::ok, check("durable", DIGEST)));
}

// A file with many rows whose later pages are overwritten: the header and
// the schema are intact, so only a check of every page finds it.
void damage_pages(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT, role INTEGER);";
  for (int i = 0; i < 400; ++i)
    sql += "INSERT INTO users VALUES ('user" + std::to_string(i) + "', '" + std::string(100, 'p') + "', 0);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(4096 * 3 + 200);
  file << std::string(3000, '\x55');
}

// What a start of the store on a broken chat.db logs; every operation then
// fails as a store error, neither as a taken name nor as a wrong password.
TEST_F(AccountStore, BrokenFileFailsTheStartWithItsCause) {
  const std::string junk(2048, 'j');
  const struct {
    const char* what;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"a directory", [] { ASSERT_EQ(mkdir("chat.db", 0755), 0); }, "Cannot open database chat.db: Is a directory"},
      {"no database", [&] { std::ofstream("chat.db", std::ios::binary) << junk; },
       "Database error: chat.db: file is not a database"},
      {"damaged pages", [] { damage_pages("chat.db"); }, "Database error: chat.db: "},
      {"no password column",
       [this] { execute("CREATE TABLE users (username TEXT PRIMARY KEY, secret TEXT, role INTEGER)"); },
       "Database error: chat.db: table users has no column password"},
      {"no role column", [this] { execute("CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT)"); },
       "Database error: chat.db: table users has no column role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("chat.db");
    c.make();
    std::string error;
    EXPECT_FALSE(accounts_open(&error));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    std::string console;
    EXPECT_EQ(init_and_capture(&console), 0);
    expect_error_logged(console, c.error);

    std::string reason;
    EXPECT_TRUE(is(account_result::store_error, accounts_register("alice", DIGEST, {}, &reason)));
    EXPECT_EQ(reason, "the database is not open");
    EXPECT_TRUE(is(account_result::store_error, accounts_authenticate("alice", DIGEST, nullptr, nullptr)));
  }
}

TEST_F(AccountStore, ClosedStoreRefusesEverything) {
  accounts_close();
  EXPECT_TRUE(is(account_result::store_error, enrol("alice", "pw")));
  EXPECT_TRUE(is(account_result::store_error, check("alice", "pw")));
  bool exists = true;
  EXPECT_TRUE(is(account_result::store_error, accounts_exists("alice", &exists, nullptr)));
  ASSERT_TRUE(accounts_open(nullptr));
  ASSERT_TRUE(is(account_result::ok, enrol("alice", "pw")));
  accounts_close();
  accounts_close();
  EXPECT_TRUE(is(account_result::store_error, check("alice", "pw")));
  EXPECT_TRUE(is(account_result::store_error, enrol("bob", "pw")));
  EXPECT_FALSE(std::filesystem::exists("chat.db-journal"));
}

// The accept loop's old calls keep their meaning until it goes.
TEST_F(AccountStore, OldCallsKeepTheirResults) {
  ASSERT_EQ(init_database(), 1);
  EXPECT_EQ(register_user("alice", "pw"), 1);
  EXPECT_EQ(register_user("ALICE", "pw"), 0);
  EXPECT_EQ(register_user("admin", "pw"), 1) << "the old calls know no reserved names";
  EXPECT_EQ(authenticate_user("alice", "pw"), 1);
  EXPECT_EQ(authenticate_user("alice", "px"), 0);
  close_database();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(register_user("bob", "pw"), -1);
  EXPECT_EQ(authenticate_user("alice", "pw"), 0);
  log_flush(1000);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("ERROR: Registration of bob failed: the database is not open"), std::string::npos)
      << console;
}

TEST_F(AccountStore, NewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  ASSERT_TRUE(accounts_open(nullptr));
  struct stat info {};
  ASSERT_EQ(stat("chat.db", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_TRUE(is(account_result::ok, enrol("alice", "pw")));
  for (const char* companion : {"chat.db-wal", "chat.db-shm"}) {
    if (stat(companion, &info) == 0) {
      EXPECT_EQ(info.st_mode & 077, 0u) << companion;
    }
  }

  accounts_close();
  ASSERT_EQ(chmod("chat.db", 0640), 0);
  ASSERT_TRUE(accounts_open(nullptr));
  ASSERT_TRUE(is(account_result::ok, enrol("bob", "pw")));
  ASSERT_EQ(stat("chat.db", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Another connection that holds the write lock makes the registration fail
// with SQLite's reason once the busy time-out has passed; the name is then
// free all along.
TEST_F(AccountStore, LockedDatabaseFailsRegistrationWithItsCause) {
  ASSERT_TRUE(accounts_open(nullptr));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open("chat.db", &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string reason;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(is(account_result::store_error, accounts_register("alice", "pw", {}, &reason)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reason, "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(ACCOUNTS_BUSY_TIMEOUT_MS - 100));
  // A reader is not held up by the writer.
  EXPECT_TRUE(is(account_result::bad_credentials, check("alice", "pw")));
  sqlite3_close(other);  // rolls the open transaction back
  EXPECT_TRUE(is(account_result::ok, enrol("alice", "pw")));
  EXPECT_TRUE(is(account_result::name_taken, enrol("alice", "pw")));
}

// A check the store cannot make is a store error with SQLite's reason, and
// the name is not reported as known.
TEST_F(AccountStore, UnreadableAccountsAreAStoreErrorNotAWrongPassword) {
  ASSERT_TRUE(accounts_open(nullptr));
  ASSERT_TRUE(is(account_result::ok, enrol("alice", DIGEST)));
  execute("ALTER TABLE users RENAME TO gone");
  bool known = true;
  std::string reason;
  EXPECT_TRUE(is(account_result::store_error, accounts_authenticate("alice", DIGEST, &known, &reason)));
  EXPECT_FALSE(known);
  EXPECT_NE(reason.find("no such table: users"), std::string::npos) << reason;
  EXPECT_TRUE(is(account_result::store_error, accounts_exists("alice", nullptr, &reason)));
}

// Runs in a child of its own: a small file system of its own, filled up,
// under the store. Returns 0 when the registration failed as it should, 1
// when it did not, 2 when no such file system can be made here.
// Maps the caller's user and group to themselves in a new user namespace, so
// that files it creates there have an owner.
int enter_own_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 0;
  const std::string maps[][2] = {{"/proc/self/setgroups", "deny"},
                                 {"/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"},
                                 {"/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"}};
  for (const auto& map : maps) {
    std::ofstream file(map[0]);
    if (!(file << map[1]) || !file.flush()) return 0;
  }
  return 1;
}

int register_on_full_disk() {
  if (!enter_own_namespace()) return 2;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  if (mkdir("full", 0700) != 0 || mount("tmpfs", "full", "tmpfs", 0, "size=256k") != 0) return 2;
  if (chdir("full") != 0 || !init_database()) return 2;
  const int filler = open("filler", O_WRONLY | O_CREAT, 0600);
  const std::string block(4096, 'f');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  if (errno != ENOSPC) return 2;
  return register_user("alice", "pw") == -1 ? 0 : 1;
}

TEST_F(AccountStore, FullDiskFailsRegistrationWithItsCause) {
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(register_on_full_disk());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private file system can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the registration on a full disk did not fail";
  log_flush(1000);
  const std::string file = read_file("server.log");
  EXPECT_NE(file.find("] ERROR: Registration of alice failed: database or disk is full\n"), std::string::npos)
      << file;
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The time of one check of a wrong password against name, in milliseconds.
double check_ms(const char* name, const std::string& password) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(is(account_result::bad_credentials, check(name, password))) << name;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A wrong password for a name that exists must take as long as one for a
// name that does not, or for a row nobody can log in to, or for an account
// stored from 63 characters: else the answer time tells which names exist.
// The tries alternate, so that a busy machine slows all alike.
TEST_F(AccountStore, UnknownNamesCostTheSameCryptAsKnownOnes) {
  make_old_database({{"legacy", DIGEST}});
  ASSERT_TRUE(accounts_open(nullptr));
  ASSERT_TRUE(is(account_result::ok, enrol("known", DIGEST)));
  execute("INSERT INTO users (username, password, role) VALUES ('empty', '', 0)");
  const char* names[] = {"known", "unknown", "empty", "legacy"};
  std::vector<double> samples[4];
  for (int i = 0; i < 20; ++i) {
    for (int n = 0; n < 4; ++n) samples[n].push_back(check_ms(names[n], DIGEST_OTHER_END.substr(0, 62) + "xx"));
  }
  const double known = median_ms(samples[0]);
  for (int n = 1; n < 4; ++n) {
    const double median = median_ms(samples[n]);
    const std::string figures = std::string("known ") + std::to_string(known) + " ms, " + names[n] + " " +
                                std::to_string(median) + " ms";
    EXPECT_LT(known, 2 * median) << figures;
    EXPECT_LT(median, 2 * known) << figures;
  }
}

}  // namespace
