// Tests of what the session makes of a received line without a connection:
// the line kinds, the two words of "/join", the logged form of a line, and
// the bounded room and member lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chat/commands.h"
#include "config/config.h"
#include "common/protocol.h"
#include "chat/rooms.h"
#include "chat/session.h"

namespace {

// These tests run tables of inputs through the session's line functions and check the texts the
// room registry and the member list produce. The line tests call one function per row:
// classify_session_line picks the kind, parse_join_arguments fills two caller-owned buffers, and
// command_log_form writes the masked copy. RoomListTest builds a fresh registry with fill, asks
// for its listing, then reads that text back with lines_listed and left_out. The listing tests
// rest on one rule: entries shown plus the count left out equal the real total, within 1024 bytes.
struct kind_case {
  std::string line;
  session_line_kind kind;
};

TEST(SessionLines, Kinds) {
  // A command needs its slash as the very first byte and its word ended by whitespace or the end
  // of the line, so "/joinden" is unknown and " /join den" is chat. Upper case still matches, and
  // a command without its arguments keeps its kind.
  const kind_case cases[] = {
      {"/join den", SESSION_JOIN},
      {"/join ", SESSION_JOIN},
      {"/join", SESSION_JOIN},
      {"/join\tden", SESSION_JOIN},
      {"/joinden", SESSION_UNKNOWN},
      {"/JOIN den", SESSION_JOIN},
      {" /join den", SESSION_CHAT},
      {"/rooms", SESSION_ROOMS},
      {"/rooms ", SESSION_ROOMS},
      {"/ROOMS", SESSION_ROOMS},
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
  // A null line counts as chat, just as the empty one does.
  EXPECT_EQ(classify_session_line(nullptr), SESSION_CHAT);
}

struct join_case {
  std::string args;  // the text behind "/join "
  std::string room;
  std::string password;
};

TEST(SessionLines, JoinArguments) {
  // A word too long for its buffer is cut and its rest skipped, not carried into the next word: 40
  // letters "r" give a room of 31, and the password is still "pw". Anything behind the second word
  // is dropped.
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
    // Filling both buffers with "X" leaves no terminator in them, so the strings read below are
    // right only if the parser ends them itself, including for empty arguments.
    memset(room, 'X', sizeof room);
    memset(password, 'X', sizeof password);
    // The result is 1 even when no room was named; an empty room buffer is the sign of that.
    EXPECT_EQ(parse_join_arguments(c.args.c_str(), room, sizeof room, password, sizeof password), 1);
    EXPECT_EQ(std::string(room), c.room) << "args '" << c.args << "'";
    EXPECT_EQ(std::string(password), c.password) << "args '" << c.args << "'";
  }
  // Old text in the buffers shows that null arguments clear them instead of leaving the previous
  // room and password in place.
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
  // The mask replaces everything from the secret word on, so neither its length nor the words
  // behind it show. In the last row "/join " takes 6 bytes and the room the other 1018, which
  // fills the 1024 before the password is reached.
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
    // Room for 1024 bytes and the terminator.
    char out[1025];
    size_t length = command_log_form(c.line.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), c.logged) << "line '" << c.line << "'";
    // The returned length is that of the text written, not of the line: 2000 bytes in give 1024.
    EXPECT_EQ(length, c.logged.size()) << "line '" << c.line << "'";
  }
}

// A cap far above the 100 rooms the tests create, so that join never refuses a room for their
// number.
room_registry::creation_rights many_rooms() {
  room_registry::creation_rights rights;
  rights.max_rooms = 100000;
  return rights;
}

// Routes nowhere: these tests read the lists, not the lines.
class silent_router : public line_router {
 public:
  bool post_room_line(int, uint64_t, uint64_t, uint64_t, std::shared_ptr<const std::string>) override {
    return false;
  }
  bool post_direct_line(int, uint64_t, std::shared_ptr<const std::string>) override { return false; }
  bool post_to_session(int, uint64_t, std::function<void(session&)>) override { return false; }
  void wake(int) override {}
};

// A registry of n rooms with names of a given length and members each.
class RoomListTest : public ::testing::Test {
 protected:
  // Replaces the registry, so a test may call it repeatedly. Names are padded with "n" to
  // name_length, for example "nnnn2" for room 2 at length 5; name_length must not be below the
  // digits of n - 1, or the unsigned subtraction wraps. A failed ASSERT here ends fill only, not
  // the calling test.
  void fill(int n, int name_length, int members) {
    auto name_of = [name_length](int r) {
      std::string digits = std::to_string(r);
      return std::string(static_cast<size_t>(name_length) - digits.size(), 'n') + digits;
    };
    // The first room stands in for lobby, which every registry has.
    registry = std::make_unique<room_registry>(router, 1, name_of(0));
    uint64_t next = 1;
    for (int r = 0; r < n; ++r) {
      std::string name = name_of(r);
      for (int m = 0; m < members; ++m) {
        bool created = false;
        member_ref member{next++, 0, std::string("u").append(std::to_string(m))};
        ASSERT_EQ(registry->join(name, "", member, many_rooms(), "", &created).status,
                  room_registry::join_status::joined);
      }
    }
  }

  // Each entry is found by the newline before it, so the header's own newline serves the first
  // one.
  static int lines_listed(const std::string& reply) {
    int lines = 0;
    for (size_t at = reply.find("\n- "); at != std::string::npos; at = reply.find("\n- ", at + 1)) {
      ++lines;
    }
    return lines;
  }

  // The marker "... and " is 8 characters long, and stoi stops at the blank behind the number. No
  // marker means nothing was left out.
  static int left_out(const std::string& reply) {
    size_t at = reply.rfind("... and ");
    return at == std::string::npos ? 0 : std::stoi(reply.substr(at + 8));
  }

  // Declared before registry so that it is destroyed after it.
  silent_router router;
  std::unique_ptr<room_registry> registry;
};

TEST_F(RoomListTest, EveryRoomListedWhenItFitsInCreationOrder) {
  fill(3, 5, 7);
  EXPECT_EQ(registry->room_list(1024),
            "Available Rooms:\n- nnnn0 (Members: 7)\n- nnnn1 (Members: 7)\n- nnnn2 (Members: 7)\n");
}

TEST_F(RoomListTest, LongListingIsCutWithACountOfWhatWasLeftOut) {
  // Each entry takes 47 bytes, so 100 of them need about 4700 and the cut is certain.
  fill(100, 31, 1);
  std::string text = registry->room_list(1024);
  ASSERT_LT(text.size(), 1024u);
  int left = left_out(text);
  EXPECT_GT(left, 0);
  EXPECT_EQ(lines_listed(text) + left, 100) << text;
  std::string tail = "... and " + std::to_string(left) + " more rooms\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(text.rfind("Available Rooms:\n- ", 0), 0u);
}

// Listings right at the edge: whatever the length, the reply stays within
// its limit, lists a prefix and counts the rest exactly.
TEST_F(RoomListTest, EveryLengthNearTheEdgeStaysBoundedAndCountsRight) {
  for (int n = 1; n <= 100; n += 3) {
    // The three lengths move the cut to different places. With 20 letters an entry takes 36 bytes,
    // so 28 rooms behind the 17-byte header would need 1025, just over the limit.
    for (int name_length : {3, 20, 31}) {
      fill(n, name_length, 1);
      std::string text = registry->room_list(1024);
      SCOPED_TRACE("rooms " + std::to_string(n) + " name length " + std::to_string(name_length));
      ASSERT_LT(text.size(), 1024u);
      EXPECT_EQ(lines_listed(text) + left_out(text), n);
      EXPECT_EQ(text.back(), '\n');
    }
  }
}

// A room that lost its last member is gone from the list; lobby never is.
TEST_F(RoomListTest, EmptiedRoomsGoAwayButLobbyStays) {
  registry = std::make_unique<room_registry>(router, 1, "lobby");
  member_ref alice{1, 0, "alice"};
  bool created = false;
  auto den = registry->join("den", "", alice, many_rooms(), "", &created);
  ASSERT_TRUE(created);
  auto lobby = registry->join("lobby", "", alice, many_rooms(), "", &created);
  // Both calls take out a room's only member, yet just the one for den answers true; lobby then
  // stays listed with 0 members.
  EXPECT_TRUE(registry->leave(den.target, den.place.ticket, alice, ""));
  EXPECT_FALSE(registry->leave(lobby.target, lobby.place.ticket, alice, ""));
  EXPECT_EQ(registry->room_list(1024), "Available Rooms:\n- lobby (Members: 0)\n");
}

std::vector<std::string> member_names(int n, int name_length) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    // Without the comparison a number longer than name_length would wrap the unsigned subtraction.
    size_t pad = static_cast<size_t>(name_length) > digits.size() ? name_length - digits.size() : 0;
    names.push_back(std::string(pad, 'u') + digits);
  }
  return names;
}

TEST(MemberList, NamesInJoinOrder) {
  EXPECT_EQ(member_list_text("den", member_names(3, 3), 1024), "Members of den (3): uu0, uu1, uu2\n");
  EXPECT_EQ(member_list_text("gone", {}, 1024), "Members of gone (0): \n");
}

// Whatever the count and length, the reply fits its limit, shows a prefix
// of the list and counts the rest exactly.
TEST(MemberList, LongListsAreCutWithACountOfWhatWasLeftOut) {
  // Steps of one up to 60 cross the points where 31- and 17-letter names stop fitting, after 30
  // and 52 names; strides of 397 then reach 9985.
  for (int n = 1; n <= 10000; n += (n < 60 ? 1 : 397)) {
    for (int name_length : {5, 17, 31}) {
      std::vector<std::string> names = member_names(n, name_length);
      std::string text = member_list_text("den", names, 1024);
      SCOPED_TRACE("members " + std::to_string(n) + " name length " + std::to_string(name_length));
      ASSERT_LT(text.size(), 1024u);
      std::string header = "Members of den (" + std::to_string(n) + "): ";
      ASSERT_EQ(text.rfind(header, 0), 0u) << text;
      std::string listed = text.substr(header.size());
      int shown = 0;
      // Stops at the first missing name, so a gap in the listing makes the sum below fail. All
      // names in a run have one length, so none can be found inside another.
      for (int i = 0; i < n && listed.find(names[static_cast<size_t>(i)]) != std::string::npos; ++i) ++shown;
      size_t at = text.rfind("... and ");
      int left = at == std::string::npos ? 0 : std::stoi(text.substr(at + 8));
      EXPECT_EQ(shown + left, n) << text;
      std::string tail = left > 0 ? "... and " + std::to_string(left) + " more\n" : "\n";
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
      if (left > 0) {
        // Cut late: one more name would not have fitted.
        EXPECT_GT(text.size() + 2 + static_cast<size_t>(name_length), 1024u - 8) << text;
      }
    }
  }
}

}  // namespace
