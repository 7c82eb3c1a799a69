// Integration tests of the client session against the real server: the
// greeting, presence lines, joins, the room list, the filters, the rate
// limit, dropping a member that stops reading, and slot reuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "session_fixture.h"
#include "tcp_client.h"

namespace {

TEST_F(SessionTest, GreetingNamesTheDefaultRoomThenLobbyAndMotd) {
  start("default_room=hall\nmotd=Be kind\n");
  TcpClient alice;
  ASSERT_TRUE(register_and_login(alice, server_.port(), "alice", PASSWORD));
  ASSERT_TRUE(alice.recv_until("MOTD: Be kind\n")) << alice.received();
  EXPECT_NE(alice.received().find("Welcome, alice! You are in room hall\nMOTD: Be kind\n"),
            std::string::npos)
      << alice.received();

  TcpClient& bob = login("bob");
  ASSERT_TRUE(alice.recv_until("[lobby] bob: bob joined the chat\n")) << alice.received();
  std::string list = rooms(bob);
  EXPECT_NE(list.find("Available Rooms:\n- lobby (Members: 2)\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("hall"), std::string::npos) << list;
  EXPECT_EQ(list.find("joined the chat"), std::string::npos) << "own presence line: " << list;
  alice.clear();
  say(bob, "bob", alice, "lobby", "hello");
}

TEST_F(SessionTest, NoMotdLineWhenItIsEmpty) {
  start();
  TcpClient alice;
  ASSERT_TRUE(register_and_login(alice, server_.port(), "alice", PASSWORD));
  ASSERT_TRUE(alice.recv_until("You are in room lobby"));
  ASSERT_TRUE(alice.send("/rooms"));
  ASSERT_TRUE(alice.recv_until("- lobby (Members: 1)\n")) << alice.received();
  EXPECT_EQ(alice.received().find("MOTD"), std::string::npos) << alice.received();
}

TEST_F(SessionTest, JoiningNewExistingAndOwnRooms) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  TcpClient& carol = login("carol");
  alice.clear();
  bob.clear();

  ASSERT_TRUE(bob.send("/join den"));
  ASSERT_TRUE(bob.recv_until("You joined room: den\n"));
  ASSERT_TRUE(alice.recv_until("[lobby] bob: bob left the room\n"));
  ASSERT_TRUE(carol.recv_until("[lobby] bob: bob left the room\n"));
  EXPECT_TRUE(server_.wait_log("Room created: den by user bob"));

  ASSERT_TRUE(carol.send("/join den"));
  ASSERT_TRUE(carol.recv_until("You joined room: den\n"));
  ASSERT_TRUE(bob.recv_until("[den] carol: carol joined the room\n")) << bob.received();
  ASSERT_TRUE(alice.recv_until("[lobby] carol: carol left the room\n"));

  // The own room: the others see a leave and a join, the user gets the reply.
  bob.clear();
  ASSERT_TRUE(carol.send("/join den"));
  ASSERT_TRUE(carol.recv_until("You joined room: den\n"));
  ASSERT_TRUE(bob.recv_until("[den] carol: carol left the room\n[den] carol: carol joined the room\n"))
      << bob.received();

  // Chat now goes to den alone: carol's return to lobby marks the end of
  // what alice could have got from den.
  alice.clear();
  say(carol, "carol", bob, "den", "in den");
  ASSERT_TRUE(carol.send("/join lobby"));
  ASSERT_TRUE(alice.recv_until("[lobby] carol: carol joined the room\n"));
  EXPECT_EQ(alice.received().find("in den"), std::string::npos) << alice.received();

  std::string list = rooms(alice);
  EXPECT_NE(list.find("- lobby (Members: 2)\n- den (Members: 1)\n"), std::string::npos) << list;
}

TEST_F(SessionTest, PrivateRoomNeedsItsPassword) {
  start();
  TcpClient& dave = login("dave");
  TcpClient& erin = login("erin");
  ASSERT_TRUE(dave.send("/join vault s3cret"));
  ASSERT_TRUE(dave.recv_until("You joined room: vault\n"));
  dave.clear();

  const char* refused[] = {"/join vault", "/join vault wrong", "/join vault S3CRET"};
  for (const char* line : refused) {
    erin.clear();
    ASSERT_TRUE(erin.send(line));
    ASSERT_TRUE(erin.recv_until("Could not join room. It might be private or full.\n"))
        << line << ": " << erin.received();
  }
  // Still in lobby, and nobody in vault heard of the attempts.
  std::string list = rooms(erin);
  EXPECT_NE(list.find("- lobby (Members: 1)\n- vault (Members: 1) (private)\n"), std::string::npos) << list;

  ASSERT_TRUE(erin.send("/join vault s3cret trailing words"));
  ASSERT_TRUE(erin.recv_until("You joined room: vault\n"));
  ASSERT_TRUE(dave.recv_until("[vault] erin: erin joined the room\n")) << dave.received();
  EXPECT_EQ(dave.received().find("Could not"), std::string::npos);
  EXPECT_EQ(dave.received().find("erin: /join"), std::string::npos);
}

// Each row is a "/join " line and the room name its reply must show.
struct join_case {
  std::string line;
  std::string room;
};

TEST_F(SessionTest, JoinArgumentsAreReadAsTwoBoundedWords) {
  start();
  TcpClient& alice = login("alice");
  const join_case cases[] = {
      {"/join \t spaced\tpw", "spaced"},
      {"/join " + std::string(31, 'x'), std::string(31, 'x')},
      {"/join a/b[c]", "a/b[c]"},
      {"/join\tdown", "down"},
      {"/join lobby", "lobby"},
  };
  for (const join_case& c : cases) {
    alice.clear();
    ASSERT_TRUE(alice.send(c.line));
    ASSERT_TRUE(alice.recv_until("You joined room: " + c.room + "\n"))
        << "line '" << c.line << "': " << alice.received();
  }
  // A longer name is no room name: it is refused, not cut to another room.
  alice.clear();
  ASSERT_TRUE(alice.send("/join " + std::string(32, 'x')));
  ASSERT_TRUE(alice.recv_until("Invalid room name\n")) << alice.received();
  // Each room went away when alice left it.
  EXPECT_EQ(room_list(rooms(alice)), "Available Rooms:\n- lobby (Members: 1)\n");
}

TEST_F(SessionTest, RoomCountsFollowADisconnect) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  EXPECT_NE(rooms(alice).find("- lobby (Members: 2)\n"), std::string::npos);
  bob.close();
  ASSERT_TRUE(server_.wait_log("DISCONNECT: bob\n"));
  // The slot leaves its rooms right after that log line: ask until it shows.
  bool seen = false;
  for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
    seen = rooms(alice).find("- lobby (Members: 1)\n") != std::string::npos;
  }
  EXPECT_TRUE(seen) << alice.received();
}

TEST_F(SessionTest, BannedWordsAreRefusedAndNotCounted) {
  start("banned_words=spam,eggs\n");
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  ASSERT_TRUE(alice.send("buy SPAM now"));
  ASSERT_TRUE(alice.recv_until("Your message contains banned words and was not sent.\n"));
  say(alice, "alice", bob, "lobby", "clean");
  EXPECT_EQ(bob.received().find("SPAM"), std::string::npos) << bob.received();
  ASSERT_TRUE(server_.wait_log("MESSAGE: [lobby] alice: clean"));
  std::string log = server_.log();
  EXPECT_NE(log.find("Received from alice: buy SPAM now"), std::string::npos);
  EXPECT_EQ(log.find("MESSAGE: [lobby] alice: buy SPAM"), std::string::npos);
}

TEST_F(SessionTest, LengthLimitDiscardsLongerLinesUnlogged) {
  start("max_message_length=16\n");
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  say(alice, "alice", bob, "lobby", "sixteen-bytes-ok");
  ASSERT_TRUE(alice.send("seventeen-bytes-x"));
  ASSERT_TRUE(alice.recv_until("Your message is too long and was discarded.\n"));
  say(alice, "alice", bob, "lobby", "after");
  EXPECT_EQ(bob.received().find("seventeen"), std::string::npos);
  EXPECT_EQ(server_.log().find("seventeen"), std::string::npos);
  EXPECT_EQ(server_.console().find("seventeen"), std::string::npos);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Commands count like chat lines: 60 lines of any kind per window, then
// every line is refused unseen, and the log says so once.
TEST_F(SessionTest, SixtyLinesPerWindowThenRefused) {
  start();
  TcpClient& alice = login("alice");  // its "/rooms" is the first line
  TcpClient& bob = login("bob");
  for (int i = 1; i <= 29; ++i) {
    alice.clear();
    ASSERT_TRUE(alice.send(i % 2 ? "/join den" : "/join lobby"));
    ASSERT_TRUE(alice.recv_until("You joined room: ")) << i;
  }
  ASSERT_TRUE(bob.send("/join den"));
  ASSERT_TRUE(bob.recv_until("You joined room: den\n"));
  for (int i = 1; i <= 30; ++i) say(alice, "alice", bob, "den", "line " + std::to_string(i));
  const char* refused[] = {"line 61", "/join lobby", "/join", "/rooms", "/who", "/msg bob hi", "/x"};
  for (const char* line : refused) {
    alice.clear();
    ASSERT_TRUE(alice.send(line));
    ASSERT_TRUE(alice.recv_until("Rate limit exceeded. Please wait.\n")) << line;
    EXPECT_EQ(alice.received().find("You joined"), std::string::npos) << line;
  }
  // bob's own reply marks the end of what could have reached him before.
  bob.clear();
  ASSERT_TRUE(bob.send("/who"));
  ASSERT_TRUE(bob.recv_until("Members of den (2): ")) << bob.received();
  EXPECT_EQ(bob.received().find("line 61"), std::string::npos) << bob.received();
  EXPECT_EQ(bob.received().find("left the room"), std::string::npos) << bob.received();
  EXPECT_EQ(bob.received().find("PM from"), std::string::npos) << bob.received();

  // The log thread writes in order: bob's last line marks the end.
  ASSERT_TRUE(server_.wait_log("Received from bob: /who"));
  std::string log = server_.log();
  EXPECT_EQ(count_of(log, "WARN: Rate limit hit by alice\n"), 1u) << log;
  EXPECT_NE(log.find("Received from alice: line 30\n"), std::string::npos);
  EXPECT_EQ(log.find("Received from alice: line 61"), std::string::npos);
  EXPECT_EQ(count_of(log, "Received from alice: /join lobby\n"), 14u);
  EXPECT_EQ(server_.console().find("line 61"), std::string::npos);
}

// Members get the text as sent; the console and the log show what could
// drive a terminal visibly.
TEST_F(SessionTest, ControlBytesShowVisiblyOnConsoleAndInLogOnly) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  say(alice, "alice", bob, "lobby", "evil\033[2Jtext\a");
  ASSERT_TRUE(server_.wait_console("Message from alice: evil^[[2Jtext^G\n")) << server_.console();
  ASSERT_TRUE(server_.wait_console("Broadcasting message: evil^[[2Jtext^G\n"));
  EXPECT_EQ(server_.console().find("\033[2J"), std::string::npos);
  EXPECT_TRUE(server_.wait_log("Received from alice: evil^[[2Jtext^G\n")) << server_.log();
  EXPECT_EQ(server_.log().find("\033"), std::string::npos);

  say(alice, "alice", bob, "lobby", "c1 \xc2\x9b" "31m raw \x9b bidi ali\xe2\x80\xae" "cod.exe");
  const std::string shown = "c1 <U+009B>31m raw <9B> bidi ali<U+202E>cod.exe";
  EXPECT_TRUE(server_.wait_console("Message from alice: " + shown + "\n")) << server_.console();
  EXPECT_TRUE(server_.wait_log("MESSAGE: [lobby] alice: " + shown + "\n")) << server_.log();

  // A NUL byte ends the text; what follows it is not delivered.
  ASSERT_TRUE(alice.send(std::string("abc\0def", 7)));
  ASSERT_TRUE(bob.recv_until("[lobby] alice: abc\n"));
  say(alice, "alice", bob, "lobby", "marker");
  EXPECT_EQ(bob.received().find("def"), std::string::npos);
}

// A member that never reads holds up no line, in its room or in another, and
// is dropped once its queue would pass max_send_queue.
TEST_F(SessionTest, MemberThatNeverReadsDelaysNobodyAndIsDropped) {
  start("max_send_queue=65536\n");
  TcpClient& alice = login("alice");
  TcpClient& dora = login("dora");
  TcpClient& ezra = login("ezra");
  ASSERT_TRUE(dora.send("/join den"));
  ASSERT_TRUE(dora.recv_until("You joined room: den\n"));
  ASSERT_TRUE(ezra.send("/join den"));
  ASSERT_TRUE(ezra.recv_until("You joined room: den\n"));
  ASSERT_EQ(handshake_reply(server_.port(), std::string("REGISTER stuck ") + PASSWORD)
                .find("Registration successful"),
            0u);
  int stuck = connect_quiet_reader(server_.port(), "stuck", PASSWORD);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(alice.recv_until("[lobby] stuck: stuck joined the chat\n"));

  // Each sender may send 60 lines a window, so many share the filling: the
  // kernel alone may hold a few MiB for the stuck member. Every batch must
  // reach its reader well within a second while that backlog grows.
  const int prompt_ms = 1000;
  std::string bulk(1000, 'b');
  bool dropped = false;
  int senders = 0;
  for (int s = 0; s < 200 && !dropped; ++s, ++senders) {
    std::string name = "sender" + std::to_string(s);
    TcpClient& sender = login(name);
    std::string batch;
    for (int i = 0; i < 59; ++i) batch += bulk + std::to_string(i) + "\n";
    alice.clear();
    ASSERT_TRUE(sender.send(batch));
    ASSERT_TRUE(alice.recv_until("[lobby] " + name + ": " + bulk + "58\n", prompt_ms)) << name;
    dora.clear();
    say(ezra, "ezra", dora, "den", "den line " + std::to_string(s), prompt_ms);
    dropped = server_.log().find("DISCONNECT: stuck\n") != std::string::npos;
  }
  ASSERT_TRUE(dropped) << "the reader that never reads was not dropped";
  EXPECT_TRUE(server_.wait_log("WARN: Send queue of stuck exceeded\n"));

  TcpClient& late = login("late");
  say(alice, "alice", late, "lobby", "still going");
  // alice, the senders and late: the dropped reader is no member any more.
  std::string expected = "- lobby (Members: " + std::to_string(senders + 2) + ")\n";
  EXPECT_NE(rooms(alice).find(expected), std::string::npos) << alice.received();
  close(stuck);
}

TEST_F(SessionTest, FreedSlotStartsWithoutTheOldMemberships) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  ASSERT_TRUE(alice.send("/join den"));
  ASSERT_TRUE(alice.recv_until("You joined room: den\n"));
  alice.close();
  ASSERT_TRUE(server_.wait_log("ROOM: Room removed: den\n"));
  EXPECT_EQ(room_list(rooms(bob)), "Available Rooms:\n- lobby (Members: 1)\n");

  TcpClient& carol = login("carol");
  EXPECT_EQ(room_list(rooms(carol)), "Available Rooms:\n- lobby (Members: 2)\n");
  say(bob, "bob", carol, "lobby", "welcome back");
}

}  // namespace
