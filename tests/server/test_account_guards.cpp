// Integration tests of what guards the accounts, against the real server
// binary: the name rule at REGISTER, failures of the store told apart from a
// taken name, a start that ends on a broken chat.db, and private files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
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

// Runs sql on chat.db at path through a connection of the test's own.
void execute(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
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
    EXPECT_EQ(handshake_reply(server.port(), "REGISTER " + name + " pw"), INVALID_FORMAT) << "name: " << name;
  }
  const std::vector<std::string> accepted = {"abc", "___", "007", "Mixed_Case_9", std::string(31, 'n')};
  for (const std::string& name : accepted) {
    EXPECT_EQ(handshake_reply(server.port(), "REGISTER " + name + " pw"), REGISTERED) << "name: " << name;
  }
  server.stop();
  EXPECT_EQ(server.log().find("ERROR"), std::string::npos) << server.log();
}

// Accounts stored before the rule keep working: LOGIN does not apply it.
TEST(RegisterNames, OldAccountsWithOtherNamesStillLogIn) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER template pw"), REGISTERED);
  execute(server.path("chat.db"),
          "INSERT INTO users (username, password, role) SELECT 'old:name', password, 0 FROM users WHERE username = 'template';"
          "INSERT INTO users (username, password, role) SELECT 'xy', password, 0 FROM users WHERE username = 'template'");
  for (const char* name : {"old:name", "xy"}) {
    TcpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send(std::string("LOGIN ") + name + " pw"));
    EXPECT_TRUE(c.recv_until(AUTH_OK)) << name << ": " << c.received();
  }
}

// Another connection holds the write lock: the REGISTER fails, and says so
// rather than calling the free name taken.
TEST(RegisterFailures, LockedDatabaseIsNotATakenName) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(server.path("chat.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER zed pw"), REGISTER_ERROR);
  EXPECT_TRUE(server.wait_log("ERROR: Registration of zed failed: database is locked\n")) << server.log();
  sqlite3_close(other);

  EXPECT_EQ(handshake_reply(server.port(), "REGISTER zed pw"), REGISTERED);
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER zed pw"), REGISTER_TAKEN);
}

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

  ServerProcess kept;
  for (const char* name : {"chat.db", "server.log"}) {
    std::ofstream(kept.path(name)).flush();
    ASSERT_EQ(chmod(kept.path(name).c_str(), 0644), 0);
  }
  ASSERT_TRUE(kept.start()) << kept.console();
  ASSERT_EQ(handshake_reply(kept.port(), "REGISTER keeper pw"), REGISTERED);
  EXPECT_EQ(mode_of(kept.path("chat.db")), 0644u);
  EXPECT_EQ(mode_of(kept.path("server.log")), 0644u);
}

}  // namespace
