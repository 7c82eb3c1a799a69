// Tests of what the session makes of a received line without a connection:
// the line kinds, the two words of "/join", the logged form of a line, and
// the bounded room and member lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chat/commands.h"
#include "config/config.h"
#include "common/protocol.h"
#include "chat/rooms.h"
#include "chat/session.h"

namespace {

struct kind_case {
  std::string line;
  session_line_kind kind;
};

TEST(SessionLines, Kinds) {
  const kind_case cases[] = {
      {"/join den", SESSION_JOIN},
      {"/join ", SESSION_JOIN},
      {"/join", SESSION_JOIN},
      {"/join\tden", SESSION_JOIN},
      {"/joinden", SESSION_UNKNOWN},
      {"/JOIN den", SESSION_UNKNOWN},
      {" /join den", SESSION_CHAT},
      {"/rooms", SESSION_ROOMS},
      {"/rooms ", SESSION_ROOMS},
      {"/ROOMS", SESSION_UNKNOWN},
      {"/room", SESSION_UNKNOWN},
      {"/who", SESSION_WHO},
      {"/who is there", SESSION_WHO},
      {"/whom", SESSION_UNKNOWN},
      {"/msg bob hi", SESSION_MSG},
      {"/msg", SESSION_MSG},
      {"/msgbob hi", SESSION_UNKNOWN},
      {"/me waves", SESSION_ME},
      {"/me", SESSION_ME},
      {"/meh", SESSION_UNKNOWN},
      {"/", SESSION_UNKNOWN},
      {"//join den", SESSION_UNKNOWN},
      {"", SESSION_CHAT},
      {"hello /join", SESSION_CHAT},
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

struct log_case {
  std::string line;
  std::string logged;
};

// Room passwords and private texts never reach the log; everything else
// does as it came, at most 1024 bytes of it.
TEST(SessionLines, LoggedFormMasksSecrets) {
  const log_case cases[] = {
      {"/join vault s3cret", "/join vault ***"},
      {"/join  vault\ts3cret  more words", "/join vault ***"},
      {"/join vault", "/join vault"},
      {"/join vault   ", "/join vault"},
      {"/join", "/join"},
      {"/msg bob the secret plan", "/msg bob ***"},
      {"/msg bob", "/msg bob"},
      {"/msg", "/msg"},
      {"/me waves", "/me waves"},
      {"/joinvault s3cret", "/joinvault s3cret"},
      {"hello /join vault s3cret", "hello /join vault s3cret"},
      {std::string(2000, 'x'), std::string(1024, 'x')},
      {"/join " + std::string(2000, 'r') + " pw", "/join " + std::string(1018, 'r')},
  };
  for (const log_case& c : cases) {
    char out[1025];
    size_t length = command_log_form(c.line.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), c.logged) << "line '" << c.line << "'";
    EXPECT_EQ(length, c.logged.size()) << "line '" << c.line << "'";
  }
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
      global_rooms[r].in_use = 1;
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

// Only the entries in use are listed: a freed entry between two rooms is
// skipped, and a room made in it later takes its place in table order.
TEST_F(RoomListTest, FreedEntriesAreSkipped) {
  fill(3, 5, 1);
  memset(&global_rooms[1], 0, sizeof global_rooms[1]);
  active_room_count = 2;
  char reply[1024];
  EXPECT_EQ(build_room_list(reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "Available Rooms:\n- nnnn0 (Members: 1)\n- nnnn2 (Members: 1)\n");
}

// One room of n members with names of a given length.
class MemberListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(global_rooms, 0, sizeof global_rooms);
    memset(clients, 0, sizeof clients);
    active_room_count = 1;
    strcpy(global_rooms[0].name, "den");
    global_rooms[0].in_use = 1;
  }
  void TearDown() override { memset(clients, 0, sizeof clients); }

  void fill(int n, int name_length) {
    for (int i = 0; i < n; ++i) {
      std::string name = std::to_string(i);
      name = std::string(static_cast<size_t>(name_length) - name.size(), 'u') + name;
      strcpy(clients[i].username, name.c_str());
      global_rooms[0].members[i] = &clients[i];
    }
    global_rooms[0].member_count = n;
  }
};

TEST_F(MemberListTest, NamesInJoinOrder) {
  fill(3, 3);
  char reply[1024];
  EXPECT_EQ(build_member_list("den", reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "Members of den (3): uu0, uu1, uu2\n");
  EXPECT_EQ(build_member_list("gone", reply, sizeof reply), 0);
  EXPECT_STREQ(reply, "Members of gone (0): \n");
}

// Whatever the count and length, the reply fits its buffer, shows a prefix
// of the list and counts the rest exactly.
TEST_F(MemberListTest, LongListsAreCutWithACountOfWhatWasLeftOut) {
  for (int n = 1; n <= MAX_CLIENTS; n += (n < 60 ? 1 : 37)) {
    for (int name_length : {3, 17, 31}) {
      fill(n, name_length);
      char reply[1024];
      memset(reply, 'Z', sizeof reply);
      int left_out = build_member_list("den", reply, sizeof reply);
      std::string text(reply, strnlen(reply, sizeof reply));
      SCOPED_TRACE("members " + std::to_string(n) + " name length " + std::to_string(name_length));
      ASSERT_LT(text.size(), sizeof reply);
      std::string header = "Members of den (" + std::to_string(n) + "): ";
      ASSERT_EQ(text.rfind(header, 0), 0u) << text;
      std::string names = text.substr(header.size());
      int shown = 0;
      for (int i = 0; i < n && names.find(clients[i].username) != std::string::npos; ++i) ++shown;
      EXPECT_EQ(shown + left_out, n) << text;
      std::string tail = left_out > 0 ? "... and " + std::to_string(left_out) + " more\n" : "\n";
      ASSERT_GE(text.size(), tail.size());
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
      if (left_out > 0) {
        // Cut late: one more name would not have fitted.
        EXPECT_GT(text.size() + 2 + static_cast<size_t>(name_length), sizeof reply - 8) << text;
      }
    }
  }
}

}  // namespace
