// Integration tests of the session commands against the real server:
// "/msg", "/who", "/me", unknown commands and usage replies, the leave line
// of a session that ends, rooms that go away with their last member, and
// what the log keeps of secrets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.h"
#include "tcp_client.h"

namespace {

constexpr char COMMAND_LIST[] =
    ". Commands: /join <room> [password], /part, /rooms, /who, /msg <name> <text>, /me <text>, "
    "/topic [text], /keep, /delroom <room>, /op <name>, /deop <name>, /kick <name> [reason], "
    "/ban <name>, /unban <name>, /mute <name> <minutes>\n";

// The users of the command table, in the order they log in: bob has two
// sessions.
enum user_index { ALICE, BOB_1, BOB_2, CAROL, USERS };

// One line that alice sends and what each user then gets; an empty text
// means nothing.
struct command_case {
  std::string line;
  std::string to_alice;
  std::string to_bob;  // to each of bob's sessions
  std::string to_carol;
};

class CommandTest : public SessionTest {
 protected:
  void log_in_everyone() {
    start();
    users_[ALICE] = &login("alice");
    users_[BOB_1] = &login("bob");
    users_[BOB_2] = &login("bob", true);
    users_[CAROL] = &login("carol");
    for (TcpClient* user : users_) settle(*user);
  }

  // Waits for the user's own "/who" reply: whatever the server queued for
  // the user before has arrived by then. Returns what came before the reply.
  std::string settle(TcpClient& user) {
    user.clear();
    EXPECT_TRUE(user.send("/who"));
    EXPECT_TRUE(user.recv_until(WHO_REPLY)) << user.received();
    std::string before = user.received();
    before.erase(before.find(WHO_REPLY));
    user.clear();
    return before;
  }

  static constexpr char WHO_REPLY[] = "Members of lobby (4): alice, bob, bob, carol\n";
  TcpClient* users_[USERS] = {};
};

TEST_F(CommandTest, CommandsAndTheirReplies) {
  log_in_everyone();
  const std::string bob_pm = "[PM from alice]: see you at 5\n";
  const command_case cases[] = {
      {"/msg bob see you at 5", "[PM to bob]: see you at 5\n", bob_pm, ""},
      {"/msg   bob \t  spaced  out ", "[PM to bob]: spaced  out \n",
       "[PM from alice]: spaced  out \n", ""},
      {"/msg alice to myself", "[PM from alice]: to myself\n[PM to alice]: to myself\n", "", ""},
      {"/msg Bob hi", "User 'Bob' not found or offline.\n", "", ""},
      {"/msg nobody hi", "User 'nobody' not found or offline.\n", "", ""},
      {"/msg " + std::string(40, 'b') + " hi",
       "User '" + std::string(40, 'b') + "' not found or offline.\n", "", ""},
      {"/msg bob", "Usage: /msg <name> <text>\n", "", ""},
      {"/msg bob   ", "Usage: /msg <name> <text>\n", "", ""},
      {"/msg", "Usage: /msg <name> <text>\n", "", ""},
      {"/who", WHO_REPLY, "", ""},
      {"/me waves to all", "", "[lobby] * alice waves to all\n", "[lobby] * alice waves to all\n"},
      {"/me", "Usage: /me <text>\n", "", ""},
      {"/dance", std::string("Unknown command: /dance") + COMMAND_LIST, "", ""},
      {"/WHO", WHO_REPLY, "", ""},
      {"/", std::string("Unknown command: /") + COMMAND_LIST, "", ""},
      {"/join", "Usage: /join <room> [password]\n", "", ""},
      {"/join  \t ", "Usage: /join <room> [password]\n", "", ""},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE("line '" + c.line + "'");
    TcpClient& alice = *users_[ALICE];
    ASSERT_TRUE(alice.send(c.line));
    if (!c.to_alice.empty()) {
      ASSERT_TRUE(alice.recv_until(c.to_alice)) << alice.received();
      EXPECT_EQ(alice.received(), c.to_alice);
      alice.clear();
    }
    EXPECT_EQ(settle(alice), "");
    EXPECT_EQ(settle(*users_[BOB_1]), c.to_bob);
    EXPECT_EQ(settle(*users_[BOB_2]), c.to_bob);
    EXPECT_EQ(settle(*users_[CAROL]), c.to_carol);
  }
  // The empty "/join" made no room.
  EXPECT_EQ(room_list(rooms(*users_[ALICE])), "Available Rooms:\n- lobby (Members: 4)\n");
}

// A session that ends tells its room; the last member to go takes the room
// with it, name and password, and /rooms no longer shows it.
TEST_F(SessionTest, LeavingTellsTheRoomAndTheLastLeaverRemovesIt) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  TcpClient& carol = login("carol");
  TcpClient& dave = login("dave");
  ASSERT_TRUE(alice.send("/join vault pw1"));
  ASSERT_TRUE(alice.recv_until("You joined room: vault\n"));
  ASSERT_TRUE(bob.send("/join vault pw1"));
  ASSERT_TRUE(bob.recv_until("You joined room: vault\n"));
  ASSERT_TRUE(alice.recv_until("[vault] bob: bob joined the room\n"));

  carol.clear();
  dave.close();
  ASSERT_TRUE(carol.recv_until("[lobby] dave: dave left the chat\n")) << carol.received();
  bob.close();
  ASSERT_TRUE(alice.recv_until("[vault] bob: bob left the chat\n")) << alice.received();

  alice.close();
  ASSERT_TRUE(server_.wait_log("ROOM: Room removed: vault\n"));
  EXPECT_EQ(room_list(rooms(carol)), "Available Rooms:\n- lobby (Members: 1)\n");
  EXPECT_EQ(carol.received().find("alice left"), std::string::npos) << carol.received();

  // The old password is forgotten: the same name with another makes a new room.
  ASSERT_TRUE(carol.send("/join vault pw2"));
  ASSERT_TRUE(carol.recv_until("You joined room: vault\n")) << carol.received();
  EXPECT_TRUE(server_.wait_log("Room created: vault by user carol\n"));
  TcpClient& erin = login("erin");
  ASSERT_TRUE(erin.send("/join vault pw1"));
  ASSERT_TRUE(erin.recv_until("Could not join room. It might be private or full.\n"));
}

// Room passwords and private texts never reach the log or the console.
TEST_F(SessionTest, LogMasksRoomPasswordsAndPrivateTexts) {
  start();
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  ASSERT_TRUE(alice.send("/msg bob the s3cret plan"));
  ASSERT_TRUE(bob.recv_until("[PM from alice]: the s3cret plan\n"));
  ASSERT_TRUE(alice.send("/join vault s3cret"));
  ASSERT_TRUE(alice.recv_until("You joined room: vault\n"));
  ASSERT_TRUE(server_.wait_log("Received from alice: /join vault ***\n"));
  std::string log = server_.log();
  EXPECT_NE(log.find("Received from alice: /msg bob ***\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  ASSERT_TRUE(server_.wait_console("Message from alice: /join vault ***\n"));
  EXPECT_EQ(server_.console().find("s3cret"), std::string::npos);
}

}  // namespace
