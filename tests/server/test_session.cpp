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
#include "tcp_client.h"

namespace {

constexpr char PASSWORD[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A server in its own directory, and users that log in to it. A user counts
// as ready once its session has answered "/rooms": by then it has been
// greeted, placed in lobby and announced there.
class SessionTest : public ::testing::Test {
 protected:
  void start(const std::string& conf = "") { ASSERT_TRUE(server_.start(conf)); }

  TcpClient& login(const std::string& name) {
    clients_.push_back(std::make_unique<TcpClient>());
    TcpClient& c = *clients_.back();
    EXPECT_TRUE(register_and_login(c, server_.port(), name, PASSWORD)) << name;
    EXPECT_TRUE(c.recv_until("Welcome, " + name + "!")) << c.received();
    rooms(c);
    c.clear();
    return c;
  }

  // Sends "/rooms" and returns the reply (and whatever came before it).
  std::string rooms(TcpClient& c) {
    c.clear();
    EXPECT_TRUE(c.send("/rooms"));
    // The reply is one send of less than 1024 bytes, which loopback hands
    // over whole: once its first room line is here, all of it is.
    EXPECT_TRUE(c.recv_until("Available Rooms:\n- lobby (Members: ")) << c.received();
    return c.received();
  }

  // Sends one chat line and waits until to has it (at most timeout_ms), so
  // that the next send on from cannot be read together with it.
  void say(TcpClient& from, const std::string& from_name, TcpClient& to, const std::string& room,
           const std::string& text, int timeout_ms = 5000) {
    ASSERT_TRUE(from.send(text));
    ASSERT_TRUE(to.recv_until("[" + room + "] " + from_name + ": " + text + "\n", timeout_ms))
        << "waiting for '" << text << "', got: " << to.received();
  }

  ServerProcess server_;
  std::vector<std::unique_ptr<TcpClient>> clients_;
};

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
  EXPECT_NE(server_.log().find("Room created: den by user bob"), std::string::npos);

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
  EXPECT_NE(list.find("- lobby (Members: 1)\n- vault (Members: 1)\n"), std::string::npos) << list;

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
      {"/join " + std::string(200, ' '), ""},
      {"/join \t spaced\tpw", "spaced"},
      {"/join " + std::string(40, 'x'), std::string(31, 'x')},
      {"/join a/b[c]", "a/b[c]"},
      {"/join lobby", "lobby"},
  };
  for (const join_case& c : cases) {
    alice.clear();
    ASSERT_TRUE(alice.send(c.line));
    ASSERT_TRUE(alice.recv_until("You joined room: " + c.room + "\n"))
        << "line '" << c.line << "': " << alice.received();
  }
  std::string list = rooms(alice);
  EXPECT_NE(list.find("- lobby (Members: 1)\n-  (Members: 0)\n- spaced (Members: 0)\n- " +
                      std::string(31, 'x') + " (Members: 0)\n- a/b[c] (Members: 0)\n"),
            std::string::npos)
      << list;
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

TEST_F(SessionTest, SixtyLinesPerWindowThenRefused) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  // Neither the room list nor a join counts.
  rooms(alice);
  ASSERT_TRUE(alice.send("/join lobby"));
  ASSERT_TRUE(alice.recv_until("You joined room: lobby\n"));
  for (int i = 1; i <= 60; ++i) say(alice, "alice", bob, "lobby", "line " + std::to_string(i));
  alice.clear();
  ASSERT_TRUE(alice.send("/counted too"));
  ASSERT_TRUE(alice.recv_until("Rate limit exceeded. Please wait.\n"));
  alice.clear();
  ASSERT_TRUE(alice.send("line 61"));
  ASSERT_TRUE(alice.recv_until("Rate limit exceeded. Please wait.\n"));
  // A presence line is no chat line: it still goes out, and marks the end of
  // what bob could have got.
  ASSERT_TRUE(alice.send("/join den"));
  ASSERT_TRUE(bob.recv_until("[lobby] alice: alice left the room\n"));
  EXPECT_EQ(bob.received().find("line 61"), std::string::npos);
  // Refused lines are still announced as being broadcast.
  EXPECT_TRUE(server_.wait_console("Broadcasting message: line 61\n"));
}

TEST_F(SessionTest, SlashLinesReachNobodyAndGetNoAnswer) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  ASSERT_TRUE(alice.recv_until("[lobby] bob: bob joined the chat\n"));
  alice.clear();
  const char* lines[] = {"/hello", "/join", "/joinden", "/rooms ", "/ROOMS", "/"};
  for (const char* line : lines) {
    ASSERT_TRUE(alice.send(line));
    ASSERT_TRUE(server_.wait_log(std::string("Received from alice: ") + line + "\n")) << line;
    say(alice, "alice", bob, "lobby", std::string("after ") + line);
  }
  EXPECT_EQ(bob.received().find("alice: /"), std::string::npos) << bob.received();
  EXPECT_EQ(server_.log().find("MESSAGE: [lobby] alice: /"), std::string::npos);
  std::string list = rooms(alice);
  EXPECT_EQ(list.rfind("Available Rooms:\n", 0), 0u) << "unexpected answer: " << list;
  EXPECT_EQ(list.find("den"), std::string::npos) << list;
}

TEST_F(SessionTest, ControlBytesShowVisiblyOnConsoleAndRawInLog) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  say(alice, "alice", bob, "lobby", "evil\033[2Jtext\a");
  ASSERT_TRUE(server_.wait_console("Message from alice: evil^[[2Jtext^G\n")) << server_.console();
  ASSERT_TRUE(server_.wait_console("Broadcasting message: evil^[[2Jtext^G\n"));
  EXPECT_EQ(server_.console().find("\033[2J"), std::string::npos);
  EXPECT_NE(server_.log().find("Received from alice: evil\033[2Jtext\a\n"), std::string::npos);

  // A NUL byte ends the text; what follows it is not delivered.
  ASSERT_TRUE(alice.send(std::string("abc\0def", 7)));
  ASSERT_TRUE(bob.recv_until("[lobby] alice: abc\n"));
  say(alice, "alice", bob, "lobby", "marker");
  EXPECT_EQ(bob.received().find("def"), std::string::npos);
}

// A raw connection with a tiny receive buffer that logs in and then never
// reads again, so that the server's sends to it soon cannot complete.
int connect_stuck_reader(int port, const std::string& name) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string login = "LOGIN " + name + " " + PASSWORD;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size())) {
    close(fd);
    return -1;
  }
  std::string got;
  char buffer[1024];
  while (got.find("You are in room") == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    ssize_t n = poll(&waiting, 1, 5000) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return fd;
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
  int stuck = connect_stuck_reader(server_.port(), "stuck");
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
    std::string name = "s" + std::to_string(s);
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
  ASSERT_TRUE(server_.wait_log("DISCONNECT: alice\n"));
  bool emptied = false;
  for (int attempt = 0; attempt < 100 && !emptied; ++attempt) {
    emptied = rooms(bob).find("- den (Members: 0)\n") != std::string::npos;
  }
  ASSERT_TRUE(emptied) << bob.received();

  TcpClient& carol = login("carol");
  std::string list = rooms(carol);
  EXPECT_NE(list.find("- lobby (Members: 2)\n- den (Members: 0)\n"), std::string::npos) << list;
  say(bob, "bob", carol, "lobby", "welcome back");
}

}  // namespace
