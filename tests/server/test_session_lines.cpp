// Tests of what the session makes of a received line without a connection:
// the line kinds, the two words of "/join ", and the bounded room list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config.h"
#include "protocol.h"
#include "rooms.h"
#include "session.h"

namespace {

struct kind_case {
  std::string line;
  session_line_kind kind;
};

TEST(SessionLines, Kinds) {
  const kind_case cases[] = {
      {"/join den", SESSION_JOIN},
      {"/join ", SESSION_JOIN},
      {"/join  two blanks", SESSION_JOIN},
      {"/join", SESSION_CHAT},
      {"/joinden", SESSION_CHAT},
      {"/JOIN den", SESSION_CHAT},
      {" /join den", SESSION_CHAT},
      {"/rooms", SESSION_ROOMS},
      {"/rooms ", SESSION_CHAT},
      {"/ROOMS", SESSION_CHAT},
      {"/room", SESSION_CHAT},
      {"/", SESSION_CHAT},
      {"", SESSION_CHAT},
      {"hello", SESSION_CHAT},
  };
  for (const kind_case& c : cases) {
    EXPECT_EQ(classify_session_line(c.line.c_str()), c.kind) << "line '" << c.line << "'";
  }
  EXPECT_EQ(classify_session_line(nullptr), SESSION_CHAT);
}

struct join_case {
  std::string args;  // the text behind "/join "
  std::string room;
  std::string password;
};

TEST(SessionLines, JoinArguments) {
  const join_case cases[] = {
      {"den", "den", ""},
      {"den pw", "den", "pw"},
      {"  \t den \n pw  rest of it", "den", "pw"},
      {"", "", ""},
      {std::string(200, ' '), "", ""},
      {std::string(40, 'r') + " pw", std::string(31, 'r'), "pw"},
      {"den " + std::string(70, 'p') + " x", "den", std::string(63, 'p')},
      {std::string(31, 'r') + " " + std::string(63, 'p'), std::string(31, 'r'), std::string(63, 'p')},
      {"a/b[c] ]x[", "a/b[c]", "]x["},
      {"den\rpw", "den", "pw"},
      {"\x1b[31m pw", "\x1b[31m", "pw"},
  };
  for (const join_case& c : cases) {
    char room[NAME_SIZE];
    char password[ROOM_PASSWORD_SIZE];
    memset(room, 'X', sizeof room);
    memset(password, 'X', sizeof password);
    EXPECT_EQ(parse_join_arguments(c.args.c_str(), room, sizeof room, password, sizeof password), 1);
    EXPECT_EQ(std::string(room), c.room) << "args '" << c.args << "'";
    EXPECT_EQ(std::string(password), c.password) << "args '" << c.args << "'";
  }
  char room[NAME_SIZE] = "old";
  char password[ROOM_PASSWORD_SIZE] = "old";
  parse_join_arguments(nullptr, room, sizeof room, password, sizeof password);
  EXPECT_STREQ(room, "");
  EXPECT_STREQ(password, "");
}

// The room table filled directly, n rooms with names of a given length.
class RoomListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(global_rooms, 0, sizeof global_rooms);
    active_room_count = 0;
    config_set_defaults();
  }

  void fill(int n, int name_length, int members) {
    for (int r = 0; r < n; ++r) {
      std::string name = std::to_string(r);
      name = std::string(static_cast<size_t>(name_length) - name.size(), 'n') + name;
      strcpy(global_rooms[r].name, name.c_str());
      global_rooms[r].member_count = members;
    }
    active_room_count = n;
  }

  static int lines_listed(const std::string& reply) {
    int lines = 0;
    for (size_t at = reply.find("\n- "); at != std::string::npos; at = reply.find("\n- ", at + 1)) {
      ++lines;
    }
    return lines;
  }
};

TEST_F(RoomListTest, EveryRoomListedWhenItFits) {
  fill(3, 5, 7);
  global_rooms[0].member_count = 0;
  char reply[1024];
  EXPECT_EQ(build_room_list(reply, sizeof reply), 0);
  EXPECT_STREQ(reply,
               "Available Rooms:\n- nnnn0 (Members: 0)\n- nnnn1 (Members: 7)\n- nnnn2 (Members: 7)\n");
}

TEST_F(RoomListTest, LongListingIsCutWithACountOfWhatWasLeftOut) {
  // 100 rooms of 31-character names and three-digit counts: far too long.
  for (int members : {0, 500}) {
    fill(100, 31, members);
    char reply[1024];
    memset(reply, 'Z', sizeof reply);
    int left_out = build_room_list(reply, sizeof reply);
    std::string text(reply, strnlen(reply, sizeof reply));
    ASSERT_LT(text.size(), sizeof reply) << "members " << members;
    EXPECT_GT(left_out, 0);
    EXPECT_EQ(lines_listed(text) + left_out, 100) << text;
    std::string tail = "... and " + std::to_string(left_out) + " more rooms\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_EQ(text.rfind("Available Rooms:\n- ", 0), 0u);
  }
}

// Listings right at the edge: whatever the length, the reply stays within
// its buffer, lists a prefix of the table and counts the rest exactly.
TEST_F(RoomListTest, EveryLengthNearTheEdgeStaysBoundedAndCountsRight) {
  for (int n = 1; n <= 100; ++n) {
    for (int name_length : {3, 20, 31}) {
      fill(n, name_length, 1);
      char reply[1024];
      int left_out = build_room_list(reply, sizeof reply);
      std::string text(reply);
      SCOPED_TRACE("rooms " + std::to_string(n) + " name length " + std::to_string(name_length));
      ASSERT_LT(text.size(), sizeof reply);
      EXPECT_EQ(lines_listed(text) + left_out, n);
      EXPECT_EQ(text.back(), '\n');
      if (left_out == 0) {
        EXPECT_EQ(text.find("more rooms"), std::string::npos);
      }
    }
  }
}

}  // namespace
