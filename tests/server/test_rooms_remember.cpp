// Integration tests of rooms that remember, against the real server: the
// history a joiner gets, private rooms and their stored passwords, kept
// rooms with topics, operators and bans across a restart, messages kept for
// users who are away, moderation and its refusals, and chat.db after a
// kill -9 and from the old schema.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "tcp_client.h"

namespace {

using steady = std::chrono::steady_clock;

// The rows sql yields on the database at path, columns joined by '|' (NULL
// as "<null>"); {"<error>"} when it cannot be read. Opened for writing, so
// that a WAL left by a killed server is taken in as any later reader would.
std::vector<std::string> rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<error>"};
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    out = {"<error> " + std::string(sqlite3_errmsg(db))};
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const unsigned char* text = sqlite3_column_text(statement, column);
        if (column > 0) row += "|";
        row += text ? reinterpret_cast<const char*>(text) : "<null>";
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

void execute(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Polls until sql yields at least one row (bounded).
bool wait_rows(const std::string& path, const std::string& sql, int timeout_ms = 5000) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<std::string> found = rows(path, sql);
    if (!found.empty() && found[0].rfind("<error>", 0) != 0) return true;
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What the history shows as a line's time: "HH:MM" for today.
std::string clock_of(time_t when) {
  tm local {};
  localtime_r(&when, &local);
  char text[16];
  strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

// The lines of text, each without its "\n".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The text of every "/msg" reply and delivery is a line of its own; this
// cuts a history block's lines out of text (between its header and its end
// line), or returns "<no block>".
std::string history_block(const std::string& text, const std::string& room) {
  std::string header = "History of " + room + ":\n";
  size_t start = text.find(header);
  if (start == std::string::npos) return "<no block>";
  start += header.size();
  size_t end = text.find("End of history\n", start);
  return end == std::string::npos ? "<cut>" + text.substr(start) : text.substr(start, end - start);
}

// The block's lines with each "[HH:MM] " that is one of the allowed clock
// times replaced by "[T] ", so that a case table need not know the minute.
std::string without_times(const std::string& block, const std::set<std::string>& allowed) {
  static const std::regex STAMP(R"(\] \[(\d\d:\d\d)\] )");
  std::string out;
  for (const std::string& line : lines_of(block)) {
    std::smatch match;
    if (std::regex_search(line, match, STAMP) && allowed.count(match[1].str()) != 0) {
      out += line.substr(0, static_cast<size_t>(match.position(0))) + "] [T] " +
             line.substr(static_cast<size_t>(match.position(0) + match.length(0))) + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

// Every line the tests send ends in "\n": once a session has sent a line
// end, the server frames its lines by them (a burst of lines needs them).
class RememberTest : public SessionTest {
 protected:
  void say(TcpClient& from, const std::string& from_name, TcpClient& to, const std::string& room,
           const std::string& text) {
    ASSERT_TRUE(from.send(text + "\n"));
    ASSERT_TRUE(to.recv_until("[" + room + "] " + from_name + ": " + text + "\n")) << to.received();
  }

  // login() that remembers whose connection it is, for settle().
  TcpClient& user(const std::string& name, bool registered = false) {
    TcpClient& c = login(name, registered);
    names_[&c] = name;
    return c;
  }

  // Joins room (once what was queued for c before has come) and waits for
  // the reply; returns all that came from the join on, its history block
  // and the joined line (shown: the name the reply gives, when not room).
  std::string join(TcpClient& c, const std::string& room, const std::string& password = "",
                   const std::string& shown = "") {
    settle(c);
    EXPECT_TRUE(c.send("/join " + room + (password.empty() ? "" : " " + password) + "\n"));
    EXPECT_TRUE(c.recv_until("You joined room: " + (shown.empty() ? room : shown) + "\n")) << c.received();
    return c.received();
  }

  // Sends line (once what was queued for c before has come) and waits for
  // reply; returns all that came from the line on.
  std::string ask(TcpClient& c, const std::string& line, const std::string& reply) {
    settle(c);
    EXPECT_TRUE(c.send(line + "\n"));
    EXPECT_TRUE(c.recv_until(reply)) << "after '" << line << "': " << c.received();
    return c.received();
  }

  // Waits until the server has sent c everything queued for it before now
  // (its own private message to itself comes after that); returns what came
  // before that marker and clears.
  std::string settle(TcpClient& c) {
    const std::string& name = names_.at(&c);
    std::string mark = "mark-" + std::to_string(++marks_);
    EXPECT_TRUE(c.send("/msg " + name + " " + mark + "\n"));
    EXPECT_TRUE(c.recv_until("[PM to " + name + "]: " + mark + "\n")) << c.received();
    std::string before = c.received();
    before.erase(std::min(before.size(), before.find("[PM from " + name + "]: " + mark + "\n")));
    c.clear();
    return before;
  }

  // Stops the server with SIGTERM and starts it again in the same directory.
  void restart(const std::string& conf = "") {
    EXPECT_EQ(server_.stop(), 0);
    clients_.clear();
    names_.clear();
    start(conf);
  }

  std::string db() const { return server_.path("chat.db"); }

  int marks_ = 0;
  std::map<const TcpClient*, std::string> names_;
};

// ---- History on join ----------------------------------------------------

struct history_case {
  std::string conf;
  std::string block;  // bob's history block, times as "[T]"; empty for none
};

class HistoryTest : public RememberTest, public ::testing::WithParamInterface<history_case> {};

// alice says three lines in den, dave's join comes between them and two
// more (presence is never history), then bob joins: the block holds the last
// history_lines lines, oldest first, each with the minute it was said.
TEST_P(HistoryTest, LateJoinerGetsTheLastLinesInOrderWithTheirTimes) {
  start(GetParam().conf);
  TcpClient& alice = user("alice");
  TcpClient& bob = user("bob");
  TcpClient& carol = user("carol");
  TcpClient& dave = user("dave");
  // An empty new room shows no block at all.
  EXPECT_EQ(join(alice, "den"), "You joined room: den\n");
  join(carol, "den");
  time_t before = time(nullptr);
  for (const char* text : {"one", "two", "three"}) say(alice, "alice", carol, "den", text);
  join(dave, "den");
  ASSERT_TRUE(carol.recv_until("[den] dave: dave joined the room\n"));
  say(alice, "alice", carol, "den", "four");
  ASSERT_TRUE(alice.send("/me waves\n"));
  ASSERT_TRUE(carol.recv_until("[den] * alice waves\n"));
  time_t after = time(nullptr);

    std::string got = join(bob, "den");
  std::string expected = GetParam().block.empty() ? "" : "History of den:\n" + GetParam().block + "End of history\n";
  EXPECT_EQ(without_times(got, {clock_of(before), clock_of(after)}), expected + "You joined room: den\n");
}

INSTANTIATE_TEST_SUITE_P(
    HistoryLines, HistoryTest,
    ::testing::Values(
        history_case{"history_lines=3\n", "[den] [T] alice: three\n[den] [T] alice: four\n[den] [T] * alice waves\n"},
        history_case{"", "[den] [T] alice: one\n[den] [T] alice: two\n[den] [T] alice: three\n"
                         "[den] [T] alice: four\n[den] [T] * alice waves\n"},
        history_case{"history_lines=0\n", ""}));

// At login the default room's history (and topic) follow the greeting.
TEST_F(RememberTest, LoginShowsTheLobbyHistoryRightAfterTheGreeting) {
  start();
  TcpClient& alice = user("alice");
  TcpClient& bob = user("bob");
  time_t before = time(nullptr);
  say(alice, "alice", bob, "lobby", "hello lobby");
  time_t after = time(nullptr);
  TcpClient carol;
  ASSERT_TRUE(register_and_login(carol, server_.port(), "carol", PASSWORD));
  ASSERT_TRUE(carol.recv_until("End of history\n")) << carol.received();
  EXPECT_EQ(without_times(carol.received(), {clock_of(before), clock_of(after)}),
            "Authentication successful\nWelcome, carol! You are in room lobby\n"
            "History of lobby:\n[lobby] [T] alice: hello lobby\nEnd of history\n");
}

// ---- Private rooms and kept rooms --------------------------------------

constexpr char JOIN_REFUSED[] = "Could not join room. It might be private or full.\n";

// Every file of the database (with its WAL and shared memory) as bytes.
std::string database_bytes(const ServerProcess& server) {
  std::string bytes;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) bytes += read_file(server.path(std::string("chat.db") + suffix));
  return bytes;
}

// A private room's lines go only to those who join with its password; once
// kept, the password is stored as a SHA-512 crypt string and still opens the
// room after a restart, and is nowhere in clear in chat.db.
TEST_F(RememberTest, PrivateRoomHistoryNeedsThePasswordAlsoAfterARestart) {
  start();
  TcpClient& alice = user("alice");
  TcpClient& bob = user("bob");
  TcpClient& carol = user("carol");
  join(alice, "vault", "Pw4vault");
  join(carol, "vault", "Pw4vault");
  say(alice, "alice", carol, "vault", "the plan");
  EXPECT_EQ(ask(alice, "/keep", "*** Room vault is kept\n"), "*** Room vault is kept\n");
  for (const char* line : {"/join vault", "/join vault wrong", "/join VAULT pw4vault"}) {
    EXPECT_EQ(ask(bob, line, JOIN_REFUSED), JOIN_REFUSED) << line;
  }
  EXPECT_NE(join(bob, "VAULT", "Pw4vault", "vault").find("[vault] [" ), std::string::npos);
  ASSERT_TRUE(wait_rows(db(), "SELECT 1 FROM rooms WHERE name = 'vault'"));

  restart();
  TcpClient& dave = user("dave");
  EXPECT_NE(rooms(dave).find("- vault (Members: 0) (private)\n"), std::string::npos) << dave.received();
  for (const char* line : {"/join vault", "/join vault wrong"}) {
    EXPECT_EQ(ask(dave, line, JOIN_REFUSED), JOIN_REFUSED) << line;
  }
  std::string got = join(dave, "vault", "Pw4vault");
  EXPECT_NE(got.find("History of vault:\n"), std::string::npos) << got;
  EXPECT_NE(got.find("] alice: the plan\n"), std::string::npos) << got;

  server_.stop();
  std::vector<std::string> stored = rows(db(), "SELECT is_private, password FROM rooms WHERE name = 'vault'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].substr(0, 5), "1|$6$") << stored[0];
  std::string bytes = database_bytes(server_);
  EXPECT_EQ(bytes.find("Pw4vault"), std::string::npos);
  EXPECT_NE(bytes.find("the plan"), std::string::npos);  // the file was read
}

// A kept room keeps its name as made, its topic, its operators and its bans
// across a restart; a join in another case finds it.
TEST_F(RememberTest, KeptRoomWithTopicOperatorsAndBansSurvivesARestart) {
  start();
  TcpClient& alice = user("alice");
  TcpClient& bob = user("bob");
  user("carol");  // an account, banned before it ever comes in
  join(alice, "Den");
  join(bob, "den", "", "Den");
  const std::string topic_set = "*** alice set the topic: plans for friday\n";
  ask(alice, "/topic plans for friday", topic_set);
  ASSERT_TRUE(bob.recv_until(topic_set));
  ask(alice, "/op bob", "*** bob is now an operator of Den\n");
  ASSERT_TRUE(bob.recv_until("*** bob is now an operator of Den\n"));
  ask(alice, "/ban carol", "*** carol is banned from Den\n");
  ask(alice, "/keep", "*** Room Den is kept\n");
  ASSERT_TRUE(wait_rows(db(), "SELECT 1 FROM rooms WHERE name = 'Den'"));
  // The later changes reach the stored row too.
  ASSERT_TRUE(wait_rows(db(), "SELECT 1 FROM room_bans WHERE username = 'carol'"));

  restart();
  TcpClient& dave = user("dave");
  EXPECT_NE(rooms(dave).find("- Den (Members: 0)\n"), std::string::npos) << dave.received();
  EXPECT_EQ(join(dave, "DEN", "", "Den"), "You joined room: Den\nTopic: plans for friday\n");
  EXPECT_EQ(ask(dave, "/topic", "\n"), "*** Topic of Den: plans for friday\n");
  EXPECT_EQ(ask(dave, "/topic mine now", "\n"), "You may not do that in Den\n");

  TcpClient& carol2 = user("carol", true);
  EXPECT_EQ(ask(carol2, "/join den", "\n"), "You are banned from Den\n");
  // bob is still an operator, alice still the owner.
  TcpClient& bob2 = user("bob", true);
  join(bob2, "den", "", "Den");
  ASSERT_TRUE(dave.recv_until("[Den] bob: bob joined the room\n"));
  ask(bob2, "/topic bob was here", "*** bob set the topic: bob was here\n");
  ASSERT_TRUE(dave.recv_until("*** bob set the topic: bob was here\n"));
  EXPECT_EQ(ask(bob2, "/op dave", "\n"), "You may not do that in Den\n");
  TcpClient& alice2 = user("alice", true);
  join(alice2, "den", "", "Den");
  ask(alice2, "/deop bob", "*** bob is no longer an operator of Den\n");
  ASSERT_TRUE(bob2.recv_until("*** bob is no longer an operator of Den\n"));
  EXPECT_EQ(ask(bob2, "/topic again", "\n"), "You may not do that in Den\n");
  ask(alice2, "/unban carol", "*** carol is no longer banned from Den\n");
  join(carol2, "den", "", "Den");
}

// ---- Messages for users who are away -----------------------------------

constexpr char REGISTERED[] = "Registration successful. Please login.\n";

std::string kept_reply(const std::string& to, const std::string& text) {
  return "[PM to " + to + " (offline; delivered at their next login)]: " + text + "\n";
}

// The "/msg" lines of texts as one send: the store's answers come later,
// and must keep their order all the same.
std::string msg_burst(const std::string& to, const std::vector<std::string>& texts) {
  std::string burst;
  for (const std::string& text : texts) burst += "/msg " + to + " " + text + "\n";
  return burst;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The waiting messages in text as "sender: text", in the order they came,
// each checked for its "YYYY-MM-DD HH:MM".
std::vector<std::string> waiting_lines(const std::string& text) {
  static const std::regex WAITING(R"(^\[PM from (\w+) at \d{4}-\d\d-\d\d \d\d:\d\d\]: (.*)$)");
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text)) {
    std::smatch match;
    if (line.rfind("[PM from ", 0) != 0) continue;
    out.push_back(std::regex_match(line, match, WAITING) ? match[1].str() + ": " + match[2].str()
                                                         : "<bad> " + line);
  }
  return out;
}

// A "/msg" to a registered user without a session waits for the next login,
// comes after the greeting oldest first, and only once.
TEST_F(RememberTest, OfflineMessagesComeOnceInOrderAtTheNextLogin) {
  start();
  ASSERT_EQ(handshake_reply(server_.port(), std::string("REGISTER bob ") + PASSWORD), REGISTERED);
  TcpClient& alice = user("alice");
  settle(alice);
  const std::vector<std::string> texts = numbered("note ", 5);
  ASSERT_TRUE(alice.send(msg_burst("bob", texts)));
  std::string replies;
  for (const std::string& text : texts) {
    replies += kept_reply("bob", text);
    ASSERT_TRUE(alice.recv_until(kept_reply("bob", text))) << alice.received();
  }
  EXPECT_EQ(alice.received(), replies);
  EXPECT_EQ(ask(alice, "/msg nobody hi", "\n"), "User 'nobody' not found or offline.\n");

  TcpClient bob;
  ASSERT_TRUE(bob.connect(server_.port()));
  ASSERT_TRUE(bob.send(std::string("LOGIN bob ") + PASSWORD));
  for (const std::string& text : texts) ASSERT_TRUE(bob.recv_until("]: " + text + "\n")) << bob.received();
  const std::string greeting = "Authentication successful\nWelcome, bob! You are in room lobby\n";
  EXPECT_EQ(bob.received().substr(0, greeting.size()), greeting);
  std::vector<std::string> expected;
  for (const std::string& text : texts) expected.push_back("alice: " + text);
  EXPECT_EQ(waiting_lines(bob.received()), expected);
  EXPECT_EQ(rows(db(), "SELECT count(*) FROM offline_messages"), std::vector<std::string>{"0"});
  bob.close();

  TcpClient& again = user("bob", true);
  EXPECT_EQ(waiting_lines(again.received() + settle(again)), std::vector<std::string>{});
}

// At most 100 messages wait for one user; the 101st is refused, and every
// one answered as kept arrives.
TEST_F(RememberTest, AtMostAHundredMessagesWaitForOneUser) {
  start();
  ASSERT_EQ(handshake_reply(server_.port(), std::string("REGISTER bob ") + PASSWORD), REGISTERED);
  // A user's lines are limited to 60 a minute: two senders share the 100.
  TcpClient& ann = user("ann");
  TcpClient& cyd = user("cyd");
  TcpClient& eve = user("eve");
  const std::vector<std::string> from_ann = numbered("a", 50);
  const std::vector<std::string> from_cyd = numbered("c", 50);
  settle(ann);
  settle(cyd);
  ASSERT_TRUE(ann.send(msg_burst("bob", from_ann)));
  ASSERT_TRUE(cyd.send(msg_burst("bob", from_cyd)));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ann.recv_until(kept_reply("bob", from_ann[i]))) << ann.received();
    ASSERT_TRUE(cyd.recv_until(kept_reply("bob", from_cyd[i]))) << cyd.received();
  }
  EXPECT_EQ(ask(eve, "/msg bob one too many", "\n"), "bob has too many waiting messages; not kept\n");

  TcpClient bob;
  ASSERT_TRUE(bob.connect(server_.port()));
  ASSERT_TRUE(bob.send(std::string("LOGIN bob ") + PASSWORD));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(bob.recv_until("]: " + from_ann[i] + "\n")) << bob.received();
    ASSERT_TRUE(bob.recv_until("]: " + from_cyd[i] + "\n")) << bob.received();
  }
  std::vector<std::string> of_ann;
  std::vector<std::string> of_cyd;
  for (const std::string& line : waiting_lines(bob.received())) {
    (line.rfind("ann: ", 0) == 0 ? of_ann : of_cyd).push_back(line);
  }
  std::vector<std::string> expected_ann;
  std::vector<std::string> expected_cyd;
  for (const std::string& text : from_ann) expected_ann.push_back("ann: " + text);
  for (const std::string& text : from_cyd) expected_cyd.push_back("cyd: " + text);
  EXPECT_EQ(of_ann, expected_ann);
  EXPECT_EQ(of_cyd, expected_cyd);
}

}  // namespace
