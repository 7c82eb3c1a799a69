// What the server's lines tell the client: classes in context, mentions, the room and its rejoin.
#include <gtest/gtest.h>

#include <string>

#include "screen/completion.h"
#include "screen/room_follow.h"

namespace {

TEST(RoomFollow, ListsAndReplaysKeepTheirClassUntilTheyEnd) {
  follow_new_session();
  const struct {
    const char* line;
    int class_value;
    bool reverse;
    bool bell;
  } session[] = {
      {"Welcome, alice! You are in room lobby", MESSAGE_SYSTEM, false, false},
      {"Available Rooms:", MESSAGE_SYSTEM, false, false},
      {"- lobby (Members: 2)", MESSAGE_SYSTEM, false, false},
      {"History of lobby:", MESSAGE_HISTORY, false, false},
      {"[lobby] bob: Welcome, alice and *** all", MESSAGE_HISTORY, false, false},
      {"End of history", MESSAGE_HISTORY, false, false},
      {"- not a list any more", MESSAGE_PLAIN, false, false},
      {"[lobby] bob: hi Alice!", MESSAGE_CHAT, true, true},
      {"[lobby] alice: alice here", MESSAGE_CHAT, false, false},
      {"[lobby] * bob pokes alice", MESSAGE_ACTION, true, true},
      {"[PM from bob]: psst", MESSAGE_PRIVATE, false, true},
      {"Welcome, everyone", MESSAGE_PLAIN, false, false},
  };
  for (const auto& step : session) {
    line_verdict verdict = follow_server_line(step.line, "alice");
    EXPECT_EQ(verdict.class_value, step.class_value) << step.line;
    EXPECT_EQ(verdict.reverse, step.reverse) << step.line;
    EXPECT_EQ(verdict.bell, step.bell) << step.line;
  }
  // Senders and members are there for Tab.
  follow_server_line("Members of lobby (3): alice, bob, carol_c", "alice");
  EXPECT_EQ(completion_candidates("c", false), std::vector<std::string>{"carol_c"});
  EXPECT_EQ(completion_candidates("b", false), std::vector<std::string>{"bob"});
  EXPECT_EQ(completion_candidates("/j", true), std::vector<std::string>{"/join"});
}

TEST(RoomFollow, TheRoomAndItsPasswordComeFromTheServersReply) {
  follow_new_session();
  EXPECT_EQ(followed_room(), "lobby");
  EXPECT_EQ(rejoin_line(), "");
  const char request[] = "/join dev  s3cret word";
  follow_join_request(request, sizeof request - 1);
  EXPECT_EQ(followed_room(), "lobby") << "nothing before the reply";
  follow_server_line("You joined room: dev", "alice");
  EXPECT_EQ(followed_room(), "dev");
  // The rejoin counts as a request, so its reply keeps the password.
  EXPECT_EQ(rejoin_line(), "/join dev s3cret word");
  follow_new_session();
  follow_server_line("You joined room: dev", "alice");
  EXPECT_EQ(rejoin_line(), "/join dev s3cret word");
  // A reply for another room than the one asked for keeps no password.
  const char other[] = "/join ops key";
  follow_join_request(other, sizeof other - 1);
  follow_server_line("You joined room: lobby", "alice");
  EXPECT_EQ(rejoin_line(), "");
  // A user's text never moves the room.
  follow_server_line("[lobby] eve: You joined room: trap", "alice");
  EXPECT_EQ(followed_room(), "lobby");
}

}  // namespace
