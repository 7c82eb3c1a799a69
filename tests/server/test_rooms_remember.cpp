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
::testing::AssertionResult wait_rows(const std::string& path, const std::string& sql, int timeout_ms = 5000) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<std::string> found = rows(path, sql);
    if (!found.empty() && found[0].rfind("<error>", 0) != 0) return ::testing::AssertionSuccess();
    if (steady::now() >= deadline) {
      std::string rooms;
      for (const std::string& row : rows(path, "SELECT * FROM rooms")) rooms += "\n  " + row;
      return ::testing::AssertionFailure() << "no row for " << sql << " (last: "
                                           << (found.empty() ? "none" : found[0]) << "); rooms:" << rooms;
    }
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

// The lines of the room's history block in text (between its header and
// its end line), or "<no block>" when text has none.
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
    return taken(c);
  }

  // Sends line (once what was queued for c before has come) and waits for
  // reply; returns all that came from the line on.
  std::string ask(TcpClient& c, const std::string& line, const std::string& reply) {
    settle(c);
    EXPECT_TRUE(c.send(line + "\n"));
    EXPECT_TRUE(c.recv_until(reply)) << "after '" << line << "': " << c.received();
    return taken(c);
  }

  // The room list c gets for "/rooms", without the lines around it.
  std::string room_list_of(TcpClient& c) {
    std::string text = ask(c, "/rooms", "Available Rooms:\n");
    text += settle(c);
    std::string list = "Available Rooms:\n";
    for (const std::string& line : lines_of(room_list(text).substr(list.size()))) {
      if (line.rfind("- ", 0) != 0 && line.rfind("... ", 0) != 0) break;
      list += line + "\n";
    }
    return list;
  }

  // What c has received so far; clears it.
  static std::string taken(TcpClient& c) {
    std::string text = c.received();
    c.clear();
    return text;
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
  EXPECT_NE(room_list_of(dave).find("- vault (Members: 0) (private)\n"), std::string::npos) << dave.received();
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
  EXPECT_NE(room_list_of(dave).find("- Den (Members: 0)\n"), std::string::npos) << dave.received();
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

// ---- Moderation --------------------------------------------------------

std::string removed(const std::string& room, const std::string& by, const std::string& reason) {
  return "*** You were removed from " + room + " by " + by + ": " + reason + "\nYou joined room: lobby\n";
}

class ModerationTest : public RememberTest {
 protected:
  // alice makes den; bob, carol, dave and the admin boss join it.
  void SetUp() override {
    start("admins=boss\n");
    for (const char* name : EVERYONE) {
      TcpClient& c = user(name);
      by_name_[name] = &c;
      join(c, "den");
    }
    for (const char* name : EVERYONE) settle(u(name));
  }
  static constexpr const char* EVERYONE[] = {"alice", "bob", "carol", "dave", "boss"};
  TcpClient& u(const std::string& name) { return *by_name_.at(name); }

  // Each of names (members of den) gets exactly text next.
  void room_hears(const std::vector<std::string>& names, const std::string& text) {
    for (const std::string& name : names) {
      ASSERT_TRUE(u(name).recv_until(text)) << name << ": " << u(name).received();
      EXPECT_EQ(settle(u(name)), text) << name;
    }
  }

  std::map<std::string, TcpClient*> by_name_;
};

// What a user without the right gets, whoever the target: owner-only acts
// refused to an operator, mute refused to all but admins.
TEST_F(ModerationTest, ActsWithoutTheRightAreRefused) {
  const std::string refused = "You may not do that in den\n";
  ask(u("alice"), "/op carol", "*** carol is now an operator of den\n");
  for (const char* name : EVERYONE) settle(u(name));
  const std::pair<const char*, const char*> cases[] = {
      {"dave", "/kick bob"}, {"dave", "/kick bob go away"}, {"dave", "/ban bob"}, {"dave", "/unban bob"},
      {"dave", "/op dave"}, {"dave", "/deop carol"}, {"dave", "/topic mine"}, {"dave", "/keep"},
      {"dave", "/delroom den"}, {"dave", "/mute bob 5"}, {"carol", "/op dave"}, {"carol", "/deop carol"},
      {"carol", "/keep"}, {"carol", "/delroom den"}, {"carol", "/mute bob 5"}, {"alice", "/mute bob 5"},
  };
  for (const auto& [who, line] : cases) {
    EXPECT_EQ(ask(u(who), line, "\n"), refused) << who << ": " << line;
  }
  // Nobody else heard of any of it, and everyone is still in den.
  for (const char* name : EVERYONE) {
    EXPECT_EQ(settle(u(name)), "") << name;
    EXPECT_EQ(ask(u(name), "/who", "\n"), "Members of den (5): alice, bob, carol, dave, boss\n") << name;
  }
}

// The owner, an operator and an admin remove users; a kicked user lands in
// lobby with the notice and the room hears it.
TEST_F(ModerationTest, KickOpAndDeop) {
  EXPECT_EQ(ask(u("alice"), "/kick bob spamming", "\n"), "*** bob was removed from den by alice: spamming\n");
  ASSERT_TRUE(u("bob").recv_until("You joined room: lobby\n")) << u("bob").received();
  EXPECT_EQ(settle(u("bob")), removed("den", "alice", "spamming"));
  room_hears({"carol", "dave", "boss"}, "*** bob was removed from den by alice: spamming\n");
  EXPECT_EQ(ask(u("bob"), "/who", "\n"), "Members of lobby (1): bob\n");
  EXPECT_EQ(ask(u("alice"), "/kick bob", "\n"), "bob is not in den\n");
  EXPECT_EQ(ask(u("alice"), "/kick", "\n"), "Usage: /kick <name> [reason]\n");

  ask(u("alice"), "/op carol", "*** carol is now an operator of den\n");
  room_hears({"carol", "dave", "boss"}, "*** carol is now an operator of den\n");
  EXPECT_EQ(ask(u("carol"), "/kick dave", "\n"), "*** dave was removed from den by carol: no reason given\n");
  ASSERT_TRUE(u("dave").recv_until("You joined room: lobby\n"));
  EXPECT_EQ(settle(u("dave")), removed("den", "carol", "no reason given"));
  room_hears({"alice", "boss"}, "*** dave was removed from den by carol: no reason given\n");

  ask(u("alice"), "/deop carol", "*** carol is no longer an operator of den\n");
  room_hears({"carol", "boss"}, "*** carol is no longer an operator of den\n");
  EXPECT_EQ(ask(u("carol"), "/kick boss", "\n"), "You may not do that in den\n");

  // An admin may act in a room that is not its own.
  EXPECT_EQ(ask(u("boss"), "/kick carol troll", "\n"), "*** carol was removed from den by boss: troll\n");
  ASSERT_TRUE(u("carol").recv_until("You joined room: lobby\n"));
  EXPECT_EQ(settle(u("carol")), removed("den", "boss", "troll"));
  room_hears({"alice"}, "*** carol was removed from den by boss: troll\n");
  EXPECT_TRUE(server_.wait_log("alice removed bob from den: spamming"));
}

TEST_F(ModerationTest, BanAndUnban) {
  ask(u("bob"), "/part", "You joined room: lobby\n");
  for (const char* name : EVERYONE) settle(u(name));
  EXPECT_EQ(ask(u("alice"), "/ban bob", "\n"), "*** bob is banned from den\n");
  EXPECT_EQ(ask(u("bob"), "/join den", "\n"), "You are banned from den\n");
  EXPECT_EQ(ask(u("bob"), "/join DEN", "\n"), "You are banned from den\n");
  // A ban of a member also removes it, with the kick's texts.
  EXPECT_EQ(ask(u("alice"), "/ban dave", "*** dave was removed from den by alice: no reason given\n"),
            "*** dave is banned from den\n*** dave was removed from den by alice: no reason given\n");
  ASSERT_TRUE(u("dave").recv_until("You joined room: lobby\n"));
  EXPECT_EQ(settle(u("dave")), removed("den", "alice", "no reason given"));
  room_hears({"carol", "boss"}, "*** dave was removed from den by alice: no reason given\n");

  EXPECT_EQ(ask(u("alice"), "/unban bob", "\n"), "*** bob is no longer banned from den\n");
  join(u("bob"), "den");
  EXPECT_EQ(ask(u("boss"), "/unban dave", "\n"), "*** dave is no longer banned from den\n");
  join(u("dave"), "den");
}

// A mute is server-wide and for admins only: chat, "/me" and "/msg" lines
// are refused until it runs out.
TEST_F(ModerationTest, MuteRefusesTheUsersLinesEverywhere) {
  for (const char* line : {"/mute bob 0", "/mute bob 10081", "/mute bob soon", "/mute bob", "/mute"}) {
    EXPECT_EQ(ask(u("boss"), line, "\n"), "Usage: /mute <name> <minutes> (1 to 10080)\n") << line;
  }
  EXPECT_EQ(ask(u("boss"), "/mute bob 2", "\n"), "*** bob is muted for 2 minutes\n");
  for (const char* line : {"hello all", "/me sighs", "/msg alice psst", "/msg bob to myself"}) {
    u("bob").clear();
    ASSERT_TRUE(u("bob").send(std::string(line) + "\n"));
    ASSERT_TRUE(u("bob").recv_until("\n")) << line;
    EXPECT_EQ(u("bob").received(), "You are muted for 2 more minutes\n") << line;
  }
  u("bob").clear();
  ASSERT_TRUE(u("bob").send("/part\nhello lobby\n"));
  ASSERT_TRUE(u("bob").recv_until("You are muted for 2 more minutes\n"));
  for (const char* name : {"alice", "carol"}) EXPECT_EQ(settle(u(name)), "[den] bob: bob left the room\n") << name;
  EXPECT_TRUE(server_.wait_log("boss muted bob for 2 minutes"));
}

TEST_F(ModerationTest, PartLeavesForLobby) {
  EXPECT_EQ(ask(u("bob"), "/part", "\n"), "You joined room: lobby\n");
  room_hears({"alice", "carol", "dave", "boss"}, "[den] bob: bob left the room\n");
  EXPECT_EQ(ask(u("bob"), "/part", "\n"), "You are already in lobby\n");
  EXPECT_EQ(ask(u("bob"), "/who", "\n"), "Members of lobby (1): bob\n");
}

// The owner or an admin deletes a room; its members land in lobby, and a
// kept room is gone from chat.db and after a restart.
TEST_F(ModerationTest, DelroomSendsMembersToLobbyAndForgetsAKeptRoom) {
  ask(u("alice"), "/keep", "*** Room den is kept\n");
  ASSERT_TRUE(wait_rows(db(), "SELECT 1 FROM rooms WHERE name = 'den'"));
  EXPECT_EQ(ask(u("alice"), "/delroom", "\n"), "Usage: /delroom <room>\n");
  EXPECT_EQ(ask(u("alice"), "/delroom nowhere", "\n"), "No room named nowhere\n");
  EXPECT_EQ(ask(u("alice"), "/delroom lobby", "\n"), "No room named lobby\n");
  ask(u("alice"), "/part", "You joined room: lobby\n");
  EXPECT_EQ(ask(u("alice"), "/delroom DEN", "\n").substr(0, 21), "*** Room den deleted\n");
  for (const char* name : {"bob", "carol", "dave", "boss"}) {
    ASSERT_TRUE(u(name).recv_until("You joined room: lobby\n")) << name;
    std::string got = settle(u(name));
    // The lobby's presence lines of those moved before may come first.
    EXPECT_NE(got.find("*** Room den was deleted by alice\nYou joined room: lobby\n"), std::string::npos) << name << ": " << got;
  }
  EXPECT_EQ(room_list_of(u("bob")), "Available Rooms:\n- lobby (Members: 5)\n");
  // An admin deletes a room of another owner.
  join(u("carol"), "attic");
  // Lobby's presence lines may follow the reply.
  EXPECT_EQ(ask(u("boss"), "/delroom attic", "\n").substr(0, 23), "*** Room attic deleted\n");
  ASSERT_TRUE(u("carol").recv_until("*** Room attic was deleted by boss\nYou joined room: lobby\n"));

  restart("admins=boss\n");
  TcpClient& erin = user("erin");
  EXPECT_EQ(room_list_of(erin), "Available Rooms:\n- lobby (Members: 1)\n");
  EXPECT_EQ(rows(db(), "SELECT count(*) FROM rooms WHERE name_key = 'den'"), std::vector<std::string>{"0"});
}

// ---- chat.db after a kill -9, and from the old schema -------------------

// The flood's lines that chat.db holds for den, oldest first.
std::vector<std::string> stored_flood(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& text : rows(path, "SELECT content FROM messages WHERE room_key = 'den' ORDER BY id")) {
    if (text.rfind("flood ", 0) == 0) out.push_back(text);
  }
  return out;
}

// A flood of lines in a kept room, then kill -9: every line delivered more
// than 100 ms before the kill is in chat.db, in the room's order, the file
// is whole, and the restarted server shows the stored lines as history.
TEST_F(RememberTest, HistorySurvivesAKillNineToTheLastHundredMilliseconds) {
  start("history_lines=500\n");
  TcpClient& alice = user("alice");
  TcpClient& rita = user("rita");
  // A user's lines are limited to 60 a minute: the flood has many senders.
  constexpr int SENDERS = 16;
  constexpr int LINES_EACH = 55;
  std::vector<TcpClient*> senders;
  for (int i = 0; i < SENDERS; ++i) senders.push_back(&user("sender" + std::to_string(i)));
  join(alice, "den");
  ask(alice, "/keep", "*** Room den is kept\n");
  ASSERT_TRUE(wait_rows(db(), "SELECT 1 FROM rooms WHERE name = 'den'"));
  join(rita, "den");
  for (TcpClient* sender : senders) join(*sender, "den");
  settle(rita);

  // Each line counts as delivered once rita has it; the flood goes on for
  // well over 100 ms, so that some lines must be stored by the kill.
  std::vector<std::string> sent;
  std::vector<steady::time_point> delivered;
  const auto began = steady::now();
  for (int n = 0; n < SENDERS * LINES_EACH && steady::now() - began < std::chrono::milliseconds(400); ++n) {
    std::string text = "flood " + std::to_string(n);
    std::string sender = "sender" + std::to_string(n % SENDERS);
    ASSERT_TRUE(senders[static_cast<size_t>(n % SENDERS)]->send(text + "\n"));
    ASSERT_TRUE(rita.recv_until("[den] " + sender + ": " + text + "\n")) << text;
    sent.push_back(text);
    delivered.push_back(steady::now());
  }
  server_.stop(SIGKILL);
  const auto killed = steady::now();
  size_t required = 0;
  while (required < delivered.size() && killed - delivered[required] > std::chrono::milliseconds(100)) ++required;
  ASSERT_GT(required, 0u) << "the flood of " << sent.size() << " lines was over too soon";

  EXPECT_EQ(rows(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::vector<std::string> stored = stored_flood(db());
  EXPECT_GE(stored.size(), required) << "of " << sent.size() << " lines";
  ASSERT_LE(stored.size(), sent.size());
  EXPECT_EQ(stored, std::vector<std::string>(sent.begin(), sent.begin() + static_cast<long>(stored.size())));

  start("history_lines=500\n");
  TcpClient& late = user("late");
  std::string block = history_block(join(late, "den"), "den");
  std::vector<std::string> shown = lines_of(block);
  size_t expected = std::min<size_t>(stored.size(), 500);
  ASSERT_EQ(shown.size(), expected) << block.substr(0, 300);
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.back().find(": " + stored.back()), std::string::npos) << shown.back();
}

// A chat.db made by the old schema opens, is upgraded in place, and what it
// held stays: the account logs in and the lobby's old line is its history.
TEST_F(RememberTest, OldDatabaseIsUpgradedInPlace) {
  crypt_data area {};
  const std::string stored = crypt_r(std::string(PASSWORD).substr(0, 63).c_str(), "$6$0ld5a1t0", &area);
  const time_t said = time(nullptr) - 60;
  execute(db(),
          "CREATE TABLE users (username TEXT PRIMARY KEY, password TEXT, role INTEGER);"
          "CREATE TABLE rooms (name TEXT PRIMARY KEY, description TEXT, is_private INTEGER, password TEXT);"
          "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT, sender TEXT, content TEXT, "
          "timestamp INTEGER, FOREIGN KEY (room) REFERENCES rooms (name), "
          "FOREIGN KEY (sender) REFERENCES users (username));"
          "INSERT INTO users VALUES ('alice', '" + stored + "', 0);"
          "INSERT INTO rooms VALUES ('lobby', 'Default chat room', 0, NULL);"
          "INSERT INTO messages (room, sender, content, timestamp) VALUES ('lobby', 'alice', 'from before', " +
              std::to_string(said) + ");");
  start();

  TcpClient alice;
  ASSERT_TRUE(alice.connect(server_.port()));
  ASSERT_TRUE(alice.send(std::string("LOGIN alice ") + PASSWORD));
  ASSERT_TRUE(alice.recv_until("End of history\n")) << alice.received();
  EXPECT_EQ(without_times(alice.received(), {clock_of(said)}),
            "Authentication successful\nWelcome, alice! You are in room lobby\n"
            "History of lobby:\n[lobby] [T] alice: from before\nEnd of history\n");
  names_[&alice] = "alice";
  TcpClient& bob = user("bob");
  say(alice, "alice", bob, "lobby", "after the upgrade");
  join(alice, "den");
  ask(alice, "/keep", "*** Room den is kept\n");
  ASSERT_TRUE(wait_rows(db(), "SELECT 1 FROM rooms WHERE name = 'den'"));
  ASSERT_TRUE(wait_rows(db(), "SELECT 1 FROM messages WHERE content = 'after the upgrade'"));
  EXPECT_EQ(server_.stop(), 0);

  EXPECT_EQ(rows(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(rows(db(), "SELECT room_key, sender, content, kind FROM messages ORDER BY id"),
            (std::vector<std::string>{"lobby|alice|from before|0", "lobby|alice|after the upgrade|0"}));
  EXPECT_EQ(rows(db(), "SELECT name, owner FROM rooms WHERE name = 'den'"), std::vector<std::string>{"den|alice"});
  EXPECT_EQ(rows(db(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                       "('room_operators', 'room_bans', 'offline_messages') ORDER BY name"),
            (std::vector<std::string>{"offline_messages", "room_bans", "room_operators"}));
  EXPECT_EQ(rows(db(), "SELECT username FROM users ORDER BY username"), (std::vector<std::string>{"alice", "bob"}));

  start();
  TcpClient again;
  ASSERT_TRUE(again.connect(server_.port()));
  ASSERT_TRUE(again.send(std::string("LOGIN alice ") + PASSWORD));
  ASSERT_TRUE(again.recv_until("after the upgrade\nEnd of history\n")) << again.received();
  EXPECT_NE(again.received().find("] alice: from before\n"), std::string::npos);
}

}  // namespace
