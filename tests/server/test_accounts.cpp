// Tests of the account store on a real chat.db in a fresh directory: the
// schema and seed row, registration and login, and the failed-start paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "store/accounts.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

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
    close_database();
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
      EXPECT_NE(file.find("] " + entry + "\n"), std::string::npos) << "server.log: " << file;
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

  ScratchDir dir_{"chat-accounts"};
  WorkingDirectory cwd_{dir_.path()};
  int log_file_open_ = 0;
};

const std::regex STORED_FORM(R"(^\$6\$[0-9a-f]{16}\$[./0-9A-Za-z]{86}$)");

TEST_F(AccountStore, FirstStartCreatesSchemaAndLobbyOnly) {
  ASSERT_EQ(init_database(), 1);
  const std::vector<std::string> tables = {"messages", "rooms", "users"};
  const std::string list_tables =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";
  EXPECT_EQ(query(list_tables), tables);
  EXPECT_EQ(query("SELECT name, type, pk FROM pragma_table_info('users')"),
            (std::vector<std::string>{"username|TEXT|1", "password|TEXT|0", "role|INTEGER|0"}));
  EXPECT_EQ(query("SELECT name, type, pk FROM pragma_table_info('rooms')"),
            (std::vector<std::string>{"name|TEXT|1", "description|TEXT|0", "is_private|INTEGER|0",
                                      "password|TEXT|0"}));
  EXPECT_EQ(query("SELECT name, type, pk FROM pragma_table_info('messages')"),
            (std::vector<std::string>{"id|INTEGER|1", "room|TEXT|0", "sender|TEXT|0", "content|TEXT|0",
                                      "timestamp|INTEGER|0"}));
  EXPECT_EQ(query("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('messages') ORDER BY \"from\""),
            (std::vector<std::string>{"rooms|room|name", "users|sender|username"}));
  const std::vector<std::string> lobby = {"lobby|Default chat room|0|<null>"};
  EXPECT_EQ(query("SELECT name, description, is_private, password FROM rooms"), lobby);

  // A restart keeps what is there, an edited lobby row included.
  execute("UPDATE rooms SET description = 'edited' WHERE name = 'lobby'");
  close_database();
  ASSERT_EQ(init_database(), 1);
  EXPECT_EQ(query(list_tables), tables);
  EXPECT_EQ(query("SELECT name, description FROM rooms"), (std::vector<std::string>{"lobby|edited"}));
}

TEST_F(AccountStore, RegisterThenLogin) {
  ASSERT_EQ(init_database(), 1);
  ASSERT_EQ(register_user("alice", "secret-word"), 1);
  EXPECT_TRUE(std::regex_match(stored_password("alice"), STORED_FORM)) << stored_password("alice");
  EXPECT_EQ(query("SELECT role FROM users WHERE username = 'alice'"), (std::vector<std::string>{"0"}));

  const struct {
    const char* name;
    const char* password;
    int expected;
  } cases[] = {
      {"alice", "secret-word", 1},
      {"alice", "secret-wor", 0},
      {"alice", "secret-word ", 0},
      {"Alice", "secret-word", 0},
      {"bob", "secret-word", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authenticate_user(c.name, c.password), c.expected) << c.name << " / " << c.password;
  }
}

TEST_F(AccountStore, TakenNameIsRefusedAndRowKept) {
  ASSERT_EQ(init_database(), 1);
  ASSERT_EQ(register_user("alice", "first"), 1);
  const std::string before = stored_password("alice");
  EXPECT_EQ(register_user("alice", "second"), 0);
  EXPECT_EQ(stored_password("alice"), before);
  EXPECT_EQ(authenticate_user("alice", "second"), 0);
  EXPECT_EQ(authenticate_user("alice", "first"), 1);
}

TEST_F(AccountStore, SamePasswordGetsDifferentSalts) {
  ASSERT_EQ(init_database(), 1);
  ASSERT_EQ(register_user("one", "shared"), 1);
  ASSERT_EQ(register_user("two", "shared"), 1);
  const std::string first = stored_password("one");
  const std::string second = stored_password("two");
  EXPECT_TRUE(std::regex_match(first, STORED_FORM)) << first;
  EXPECT_TRUE(std::regex_match(second, STORED_FORM)) << second;
  EXPECT_NE(first.substr(0, 20), second.substr(0, 20));
}

TEST_F(AccountStore, BrokenStoredStringsNeverMatch) {
  ASSERT_EQ(init_database(), 1);
  execute(
      "INSERT INTO users VALUES ('empty', '', 0), ('null', NULL, 0), ('marker', '*0', 0), "
      "('bare', '$6$', 0), ('number', 42, 0)");
  const char* names[] = {"empty", "null", "marker", "bare", "number"};
  const char* passwords[] = {"", "*0", "$6$", "42", "x"};
  for (const char* name : names) {
    for (const char* password : passwords) {
      EXPECT_EQ(authenticate_user(name, password), 0) << name << " / " << password;
    }
  }
}

TEST_F(AccountStore, RegistrationSurvivesAKill) {
  // The child opens its own connection, so that none is shared across the
  // fork, and is killed with it still open straight after the answer.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (init_database() && register_user("durable", "pw")) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "registration failed in the child";
  ASSERT_EQ(init_database(), 1);
  EXPECT_EQ(authenticate_user("durable", "pw"), 1);
}

// What a start of the store on a broken chat.db logs; every operation then
// fails, a REGISTER as a failure of its own and not as a taken name.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("chat.db");
    c.make();
    std::string console;
    EXPECT_EQ(init_and_capture(&console), 0);
    expect_error_logged(console, c.error);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(register_user("alice", "pw"), -1);
    EXPECT_EQ(authenticate_user("alice", "pw"), 0);
    log_flush(1000);  // the log thread writes what was queued
    const std::string later = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(later.find("ERROR: Registration of alice failed: the database is not open"), std::string::npos)
        << later;
  }
  EXPECT_EQ(read_file("chat.db"), junk);
}

TEST_F(AccountStore, ClosedStoreRefusesEverything) {
  close_database();
  EXPECT_EQ(register_user("alice", "pw"), -1);
  EXPECT_EQ(authenticate_user("alice", "pw"), 0);
  ASSERT_EQ(init_database(), 1);
  ASSERT_EQ(register_user("alice", "pw"), 1);
  close_database();
  close_database();
  EXPECT_EQ(authenticate_user("alice", "pw"), 0);
  EXPECT_EQ(register_user("bob", "pw"), -1);
  EXPECT_FALSE(std::filesystem::exists("chat.db-journal"));
}

TEST_F(AccountStore, NewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  ASSERT_EQ(init_database(), 1);
  struct stat info {};
  ASSERT_EQ(stat("chat.db", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  close_database();
  ASSERT_EQ(chmod("chat.db", 0640), 0);
  ASSERT_EQ(init_database(), 1);
  ASSERT_EQ(register_user("alice", "pw"), 1);
  ASSERT_EQ(stat("chat.db", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Another connection that holds the write lock (or every lock) makes the
// registration fail with SQLite's reason; the name is then free all along.
TEST_F(AccountStore, LockedDatabaseFailsRegistrationWithItsCause) {
  ASSERT_EQ(init_database(), 1);
  for (const char* lock : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
    SCOPED_TRACE(lock);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open("chat.db", &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, lock, nullptr, nullptr, nullptr), SQLITE_OK);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(register_user("alice", "pw"), -1);
    log_flush(1000);  // the log thread writes what was queued
    const std::string console = ::testing::internal::GetCapturedStdout();
    expect_error_logged(console, "Registration of alice failed: database is locked");
    sqlite3_close(other);  // rolls the open transaction back
  }
  EXPECT_EQ(register_user("alice", "pw"), 1);
  EXPECT_EQ(register_user("alice", "pw"), 0);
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
double check_ms(const char* name) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(authenticate_user(name, "wrong"), 0) << name;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A wrong password for a name that exists must take as long as one for a
// name that does not, or for a row nobody can log in to: else the answer
// time tells which names exist. The tries alternate, so that a busy machine
// slows all three alike.
TEST_F(AccountStore, UnknownNamesCostTheSameCryptAsKnownOnes) {
  ASSERT_EQ(init_database(), 1);
  ASSERT_EQ(register_user("known", "right"), 1);
  execute("INSERT INTO users VALUES ('empty', '', 0)");
  const char* names[] = {"known", "unknown", "empty"};
  std::vector<double> samples[3];
  for (int i = 0; i < 20; ++i) {
    for (int n = 0; n < 3; ++n) samples[n].push_back(check_ms(names[n]));
  }
  const double known = median_ms(samples[0]);
  for (int n = 1; n < 3; ++n) {
    const double median = median_ms(samples[n]);
    const std::string figures = std::string("known ") + std::to_string(known) + " ms, " + names[n] + " " +
                                std::to_string(median) + " ms";
    EXPECT_LT(known, 2 * median) << figures;
    EXPECT_LT(median, 2 * known) << figures;
  }
}

}  // namespace
