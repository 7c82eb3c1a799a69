// Integration tests of what guards the accounts, against the real server
// binary: the name rules at REGISTER, look-alike and reserved names, whole
// digests and the upgrade of accounts stored from 63 characters, failures of
// the store told apart from a taken name and from a wrong password, a start
// that ends on a broken chat.db, and private files.
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "tcp_client.h"

namespace {

const std::string INVALID_FORMAT =
    "Invalid format. Use: LOGIN username password or REGISTER username password\n";
const std::string REGISTERED = "Registration successful. Please login.\n";
const std::string REGISTER_TAKEN = "Registration failed. Username may already exist.\n";
const std::string REGISTER_ERROR = "Registration failed. Please try again later.\n";
const std::string AUTH_OK = "Authentication successful\n";
const std::string AUTH_FAILED = "Authentication failed: Invalid credentials\n";
const std::string LOGIN_ERROR = "Login failed. Please try again later.\n";

// What the client sends as the password: the SHA-256 digest of "test", and
// one that differs from it in the last character only.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string DIGEST_OTHER_END = DIGEST.substr(0, 63) + "9";

using steady = std::chrono::steady_clock;

long long ms_since(steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

// Runs sql on chat.db at path through a connection of the test's own.
void execute(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// The first column of the first row that sql yields, "<none>" without one.
std::string query_one(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "<none>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

// A chat.db as the server made it before the whole digest was kept: the
// password string is the crypt of the word's first 63 characters.
void make_old_database(const std::string& path, const std::string& name, const std::string& word) {
  crypt_data area {};
  const std::string stored = crypt_r(word.substr(0, 63).c_str(), "$6$0ld5a1t0", &area);
  execute(path,
          "CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT, role INTEGER);"
          "INSERT INTO users VALUES ('" + name + "', '" + stored + "', 0)");
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The whole reply to one LOGIN line, and how long it took.
struct timed_reply {
  std::string text;
  long long ms;
};

timed_reply login_reply(int port, const std::string& name, const std::string& password, int timeout_ms = 5000) {
  const auto start = steady::now();
  std::string text = handshake_reply(port, "LOGIN " + name + " " + password, timeout_ms);
  return {text, ms_since(start)};
}

TEST(RegisterNames, OnlyLettersDigitsAndUnderscoresFromThreeTo31) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  const std::vector<std::string> refused = {
      "ab",      "alice:",    "ali\xe2\x80\xae" "cod.exe", "esc\033[2Jname", "a/b",
      "fifty%",  "dash-name", "dot.name",                 "caf\xc3\xa9",      "c1\xc2\x9bname",
      "[lobby]", "bell\a\a\a", std::string(32, 'n'),
  };
  for (const std::string& name : refused) {
    EXPECT_EQ(handshake_reply(server.port(), "REGISTER " + name + " " + DIGEST), INVALID_FORMAT) << "name: " << name;
  }
  const std::vector<std::string> accepted = {"abc", "___", "007", "Mixed_Case_9", std::string(31, 'n')};
  for (const std::string& name : accepted) {
    EXPECT_EQ(handshake_reply(server.port(), "REGISTER " + name + " " + DIGEST), REGISTERED) << "name: " << name;
  }
  server.stop();
  EXPECT_EQ(server.log().find("ERROR"), std::string::npos) << server.log();
}

// A name is taken by any account it looks like, and by the reserved names.
TEST(RegisterNames, LookAlikesAndReservedNamesAreTaken) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER alice " + DIGEST), REGISTERED);
  for (const char* name : {"alice", "Alice", "ALICE", "aIice", "al1ce", "admin", "Administrator", "root", "server",
                           "system", "moderator", "lobby", "L0BBY"}) {
    EXPECT_EQ(handshake_reply(server.port(), std::string("REGISTER ") + name + " " + DIGEST), REGISTER_TAKEN)
        << "name: " << name;
  }
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER alicia " + DIGEST), REGISTERED);

  // A list of the operator's replaces the default one.
  ServerProcess own;
  ASSERT_TRUE(own.start("reserved_names=operator,helpdesk\n")) << own.console();
  EXPECT_EQ(handshake_reply(own.port(), "REGISTER admin " + DIGEST), REGISTERED);
  EXPECT_EQ(handshake_reply(own.port(), "REGISTER 0perat0r " + DIGEST), REGISTER_TAKEN);
  EXPECT_EQ(handshake_reply(own.port(), "REGISTER HelpDesk " + DIGEST), REGISTER_TAKEN);
}

// Accounts stored before the rule keep working: LOGIN does not apply it.
TEST(RegisterNames, OldAccountsWithOtherNamesStillLogIn) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER template " + DIGEST), REGISTERED);
  execute(server.path("chat.db"),
          "INSERT INTO users (username, password, role, password_chars) "
          "SELECT 'old:name', password, 0, password_chars FROM users WHERE username = 'template';"
          "INSERT INTO users (username, password, role, password_chars) "
          "SELECT 'xy', password, 0, password_chars FROM users WHERE username = 'template'");
  for (const char* name : {"old:name", "xy"}) {
    TcpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send(std::string("LOGIN ") + name + " " + DIGEST));
    EXPECT_TRUE(c.recv_until(AUTH_OK)) << name << ": " << c.received();
  }
}

// New accounts keep the whole digest; a REGISTER without one, or a word
// longer than a digest, gets the format reply.
TEST(WholeDigest, NewAccountsNeedAndKeepAllSixtyFourCharacters) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  for (const std::string& word : {std::string("x"), std::string("secret"), DIGEST.substr(0, 63),
                                  DIGEST.substr(0, 63) + "g", DIGEST + "0"}) {
    EXPECT_EQ(handshake_reply(server.port(), "REGISTER bob " + word), INVALID_FORMAT) << "password: " << word;
  }
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER bob " + DIGEST), REGISTERED);
  EXPECT_EQ(query_one(server.path("chat.db"), "SELECT password_chars FROM users WHERE username = 'bob'"), "64");
  EXPECT_EQ(login_reply(server.port(), "bob", DIGEST_OTHER_END).text, AUTH_FAILED);
  EXPECT_EQ(login_reply(server.port(), "bob", DIGEST + "0").text, INVALID_FORMAT);
  TcpClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.send("LOGIN bob " + DIGEST));
  EXPECT_TRUE(c.recv_until(AUTH_OK)) << c.received();
}

// An account stored from 63 characters by the old server logs in with the
// whole digest, is then stored again from all 64, and from then on only
// that digest logs in.
TEST(WholeDigest, SixtyThreeCharacterAccountsAreStoredAgainAtLogin) {
  ServerProcess server;
  make_old_database(server.path("chat.db"), "alice", DIGEST);
  const std::string old = query_one(server.path("chat.db"), "SELECT password FROM users");
  ASSERT_TRUE(server.start()) << server.console();
  {
    TcpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send("LOGIN alice " + DIGEST));
    ASSERT_TRUE(c.recv_until(AUTH_OK)) << c.received();
  }
  const std::string path = server.path("chat.db");
  EXPECT_EQ(query_one(path, "SELECT password_chars FROM users WHERE username = 'alice'"), "64");
  EXPECT_NE(query_one(path, "SELECT password FROM users WHERE username = 'alice'"), old);
  EXPECT_EQ(login_reply(server.port(), "alice", DIGEST_OTHER_END).text, AUTH_FAILED);

  // And it stays so across a restart.
  server.stop();
  ASSERT_TRUE(server.start()) << server.console();
  EXPECT_EQ(login_reply(server.port(), "alice", DIGEST_OTHER_END).text, AUTH_FAILED);
  TcpClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.send("LOGIN alice " + DIGEST));
  EXPECT_TRUE(c.recv_until(AUTH_OK)) << c.received();
}

// Another connection holds the write lock: the REGISTER fails, and says so
// rather than calling the free name taken.
TEST(StoreFailures, LockedDatabaseIsNotATakenName) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(server.path("chat.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER zed " + DIGEST), REGISTER_ERROR);
  EXPECT_TRUE(server.wait_log("ERROR: Registration of zed failed: database is locked")) << server.log();
  sqlite3_close(other);

  EXPECT_EQ(handshake_reply(server.port(), "REGISTER zed " + DIGEST), REGISTERED);
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER zed " + DIGEST), REGISTER_TAKEN);
}

// A child process that holds every read lock of chat.db's shared-memory
// index, so that no connection can begin reading until it lets go (SQLite
// gives up after about ten seconds). Ends, and lets go, when it goes.
class read_lock_holder {
 public:
  explicit read_lock_holder(const std::string& shm_path) {
    int locked[2];
    if (pipe(locked) != 0 || pipe(release_) != 0) return;
    fflush(nullptr);
    child_ = fork();
    if (child_ == 0) {
      close(locked[0]);
      close(release_[1]);
      const int fd = open(shm_path.c_str(), O_RDWR);
      // The lock bytes of the index: the writer, checkpoint, recovery and
      // the five read marks.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 120;
      lock.l_len = 8;
      const char done = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? 'y' : 'n';
      if (write(locked[1], &done, 1) != 1) _exit(1);
      char ignored;
      while (read(release_[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(locked[1]);
    close(release_[0]);
    pollfd ready {locked[0], POLLIN, 0};
    char done = 'n';
    if (poll(&ready, 1, 5000) == 1 && read(locked[0], &done, 1) == 1) held_ = done == 'y';
    close(locked[0]);
  }
  ~read_lock_holder() { release(); }

  bool held() const { return held_; }
  void release() {
    if (child_ <= 0) return;
    close(release_[1]);
    waitpid(child_, nullptr, 0);
    child_ = 0;
  }

 private:
  int release_[2] = {-1, -1};
  pid_t child_ = 0;
  bool held_ = false;
};

// While chat.db cannot be read, a LOGIN, right or wrong, gets the honest
// reply and an ERROR with SQLite's reason, and no failure is counted: five
// of them from one address start no throttle, so a wrong password right
// after is answered at once and the right one still logs in.
TEST(StoreFailures, UnreadableDatabaseGivesTheHonestReplyAndNoThrottle) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER alice " + DIGEST), REGISTERED);
  {
    read_lock_holder lock(server.path("chat.db-shm"));
    ASSERT_TRUE(lock.held());
    std::vector<std::unique_ptr<TcpClient>> tries;
    for (int i = 0; i < 5; ++i) {
      tries.push_back(std::make_unique<TcpClient>());
      ASSERT_TRUE(tries.back()->connect(server.port()));
      ASSERT_TRUE(tries.back()->send("LOGIN alice " + (i == 0 ? DIGEST : DIGEST_OTHER_END)));
    }
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(tries[i]->wait_closed(40000)) << "try " << i;
      ASSERT_EQ(tries[i]->received(), LOGIN_ERROR) << "try " << i;
    }
  }
  const timed_reply wrong = login_reply(server.port(), "alice", DIGEST_OTHER_END);
  EXPECT_EQ(wrong.text, AUTH_FAILED);
  EXPECT_LT(wrong.ms, 900) << "held back as if the store errors had been failures";
  TcpClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.send("LOGIN alice " + DIGEST));
  EXPECT_TRUE(c.recv_until(AUTH_OK)) << c.received();
  // The log thread writes in order: once the admission is logged, so is
  // everything before it.
  ASSERT_TRUE(server.wait_log("Authentication successful for alice")) << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("ERROR: "), std::string::npos) << log;
  EXPECT_EQ(log.find("being slowed down"), std::string::npos) << log;
}

// A file the store cannot use ends the start with ERROR naming chat.db and
// exit status 1: not a database, a directory, damaged pages behind an intact
// header, a users table without its columns.
TEST(StoreStart, BrokenDatabaseEndsTheStartWithStatusOne) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* error;
  } cases[] = {
      {"no database", [](const std::string& path) { std::ofstream(path) << std::string(4096, 'j'); },
       "ERROR: Database error: chat.db: file is not a database\n"},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       "ERROR: Cannot open database chat.db: Is a directory\n"},
      {"damaged pages",
       [](const std::string& path) {
         std::string sql = "CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT, role INTEGER);";
         for (int i = 0; i < 400; ++i)
           sql += "INSERT INTO users VALUES ('user" + std::to_string(i) + "', '" + std::string(100, 'p') + "', 0);";
         execute(path, sql);
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(4096 * 3 + 200);
         file << std::string(3000, '\x55');
       },
       "ERROR: Database error: chat.db: "},
      {"no password column",
       [](const std::string& path) {
         execute(path, "CREATE TABLE users (username TEXT PRIMARY KEY, secret TEXT, role INTEGER)");
       },
       "ERROR: Database error: chat.db: table users has no column password\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    c.make(server.path("chat.db"));
    EXPECT_FALSE(server.start());
    int status = -1;
    ASSERT_TRUE(server.wait_exit(5000, &status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(server.log().find(c.error), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("Server initialized"), std::string::npos) << server.log();
  }
}

TEST(StoreStart, NewFilesArePrivateAndExistingOnesKeepTheirModes) {
  ServerProcess fresh;
  ASSERT_TRUE(fresh.start()) << fresh.console();
  EXPECT_EQ(mode_of(fresh.path("chat.db")), 0600u);
  EXPECT_EQ(mode_of(fresh.path("server.log")), 0600u);
  EXPECT_EQ(mode_of(fresh.path("chat.db-wal")) & 077, 0u);

  ServerProcess kept;
  for (const char* name : {"chat.db", "server.log"}) {
    std::ofstream(kept.path(name)).flush();
    ASSERT_EQ(chmod(kept.path(name).c_str(), 0644), 0);
  }
  ASSERT_TRUE(kept.start()) << kept.console();
  ASSERT_EQ(handshake_reply(kept.port(), "REGISTER keeper " + DIGEST), REGISTERED);
  EXPECT_EQ(mode_of(kept.path("chat.db")), 0644u);
  EXPECT_EQ(mode_of(kept.path("server.log")), 0644u);
}

}  // namespace
