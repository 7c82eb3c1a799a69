// Tests of the room registry: lookup and creation rules, the room limits,
// the creation switch, member lists, and the removal of emptied rooms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "chat/rooms.h"
#include "scratch_dir.h"
#include "server.h"
#include "server_tables.h"

namespace {

// Starts every test from a server that has just registered lobby, with
// default settings and the event log in a fresh temporary file.
class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to read a
    // log that was never opened.
    ASSERT_FALSE(dir_.path().empty());
    log_path_ = dir_.file("server.log");
    ASSERT_EQ(log_open(log_path_.c_str()), 1);
    // Must come after log_open: the "Default room 'lobby' initialized" line that
    // LobbyIsTheOnlyRoomAtStart looks for is written while the tables are set up.
    reset_server_tables();
  }

  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the log is closed while dir_
    // still exists.
    log_close();
  }

  // Reads the file while the log is still open, so an expectation on this text also requires that
  // the lines have reached the file by then.
  std::string log_text() const { return read_file(log_path_); }

  // Fills an entry of the global clients table directly, without a login. The index must be below
  // MAX_CLIENTS, and users that live side by side need different indexes: a second call with the
  // same one renames the first user.
  client_slot* user(int index, const char* name, int is_admin = 0) {
    client_slot* slot = &clients[index];
    slot->sock = 100 + index;  // never used for I/O here
    safe_strcpy(slot->username, name, sizeof slot->username);
    slot->is_admin = is_admin;
    return slot;
  }

  ScratchDir dir_{"chat-rooms"};
  std::string log_path_;
};

TEST_F(RoomsTest, LobbyIsTheOnlyRoomAtStart) {
  EXPECT_EQ(active_room_count, 1);
  EXPECT_STREQ(global_rooms[0].name, "lobby");
  EXPECT_EQ(global_rooms[0].is_private, 0);
  EXPECT_STREQ(global_rooms[0].password, "");
  EXPECT_EQ(global_rooms[0].member_count, 0);
  std::string log = log_text();
  EXPECT_NE(log.find("INFO: Default room 'lobby' initialized\n"), std::string::npos) << log;
  // Lobby is set up by its own path; the "Room created" line belongs to rooms made through
  // join_or_create_room.
  EXPECT_EQ(log.find("Room created"), std::string::npos) << log;
}

// Each row asks for a room after the setup rooms exist: "pub" (public) and
// "priv" (private, password "secret").
struct lookup_case {
  const char* name;
  const char* password;
  const char* expected;  // name of the room returned, or null for none
  // Added to the count taken just before the request, so a refused row and a row that finds an
  // existing room both use 0.
  int new_room;          // 1 when the request creates the room
};

// The rows share one table and run in order, so a room made by one row exists for those after it.
// "Lobby" counts as new because names are compared with their case, and an empty name is refused
// without using an entry.
TEST_F(RoomsTest, LookupAndCreationRules) {
  const lookup_case cases[] = {
      {"lobby", "", "lobby", 0},
      {"lobby", "anything", "lobby", 0},
      {"pub", "", "pub", 0},
      {"pub", "other", "pub", 0},
      {"priv", "secret", "priv", 0},
      {"priv", "", nullptr, 0},
      {"priv", "SECRET", nullptr, 0},
      {"priv", "secret2", nullptr, 0},
      {"Lobby", "", "Lobby", 1},
      {"", "", nullptr, 0},
      {"a/b[c]", "", "a/b[c]", 1},
  };
  client_slot* alice = user(0, "alice");
  ASSERT_NE(join_or_create_room("pub", "", alice), nullptr);
  ASSERT_NE(join_or_create_room("priv", "secret", alice), nullptr);
  for (const lookup_case& c : cases) {
    // Taken anew for each row because rows add rooms: the count is 3 after the setup, 4 after
    // "Lobby" and 5 after "a/b[c]".
    int before = active_room_count;
    chat_room* room = join_or_create_room(c.name, c.password, alice);
    SCOPED_TRACE(std::string("name '") + c.name + "' password '" + c.password + "'");
    if (!c.expected) {
      EXPECT_EQ(room, nullptr);
    } else {
      ASSERT_NE(room, nullptr);
      EXPECT_STREQ(room->name, c.expected);
    }
    EXPECT_EQ(active_room_count, before + c.new_room);
  }
  // A password offered to an existing public room is ignored: it neither blocks the join nor turns
  // the room private.
  chat_room* pub = join_or_create_room("pub", "late", alice);
  EXPECT_EQ(pub->is_private, 0);
  EXPECT_STREQ(pub->password, "");
  chat_room* priv = join_or_create_room("priv", "secret", alice);
  EXPECT_EQ(priv->is_private, 1);
  EXPECT_STREQ(priv->password, "secret");
}

TEST_F(RoomsTest, NewRoomHasItsJoinerAsOnlyMemberAndIsLogged) {
  client_slot* alice = user(0, "alice");
  chat_room* room = join_or_create_room("den", "", alice);
  ASSERT_NE(room, nullptr);
  ASSERT_EQ(room->member_count, 1);
  EXPECT_EQ(room->members[0], alice);
  // A null password means a public room, and a null client makes a room without members, logged as
  // made by "system". Later tests use this to create rooms that nobody is in.
  chat_room* anonymous = join_or_create_room("hall", nullptr, nullptr);
  ASSERT_NE(anonymous, nullptr);
  EXPECT_EQ(anonymous->is_private, 0);
  EXPECT_EQ(anonymous->member_count, 0);
  std::string log = log_text();
  EXPECT_NE(log.find("ROOM: Room created: den by user alice\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ROOM: Room created: hall by user system\n"), std::string::npos) << log;
}

TEST_F(RoomsTest, NamesAndPasswordsAreBoundedAndFoundAgain) {
  std::string name31(31, 'n');
  chat_room* room = join_or_create_room(name31.c_str(), "", nullptr);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(std::string(room->name), name31);
  // Comparing pointers shows that the same table entry was found, which an equal name alone would
  // not prove.
  EXPECT_EQ(join_or_create_room(name31.c_str(), "", nullptr), room);

  // A longer name is the room of its first 31 characters, not a second one.
  std::string name40 = name31 + "123456789";
  int before = active_room_count;
  EXPECT_EQ(join_or_create_room(name40.c_str(), "", nullptr), room);
  EXPECT_EQ(active_room_count, before);

  std::string password63(63, 'p');
  chat_room* vault = join_or_create_room("vault", password63.c_str(), nullptr);
  ASSERT_NE(vault, nullptr);
  EXPECT_EQ(std::string(vault->password), password63);
  EXPECT_EQ(join_or_create_room("vault", password63.c_str(), nullptr), vault);
  // substr(1) leaves 62 of the 63 equal characters, a prefix of the stored password, so this fails
  // if only the shorter length is compared.
  EXPECT_EQ(join_or_create_room("vault", password63.substr(1).c_str(), nullptr), nullptr);
}

TEST_F(RoomsTest, TableHoldsAtMostOneHundredRooms) {
  // Starts at 1 because lobby already holds an entry: with MAX_ROOMS at 100 the loop adds room1 to
  // room99 and fills the table.
  for (int i = 1; i < MAX_ROOMS; ++i) {
    std::string name = "room" + std::to_string(i);
    ASSERT_NE(join_or_create_room(name.c_str(), "", nullptr), nullptr) << name;
  }
  EXPECT_EQ(active_room_count, MAX_ROOMS);
  EXPECT_EQ(join_or_create_room("one-too-many", "", nullptr), nullptr);
  EXPECT_EQ(active_room_count, MAX_ROOMS);
  // A full table stops creation only; existing rooms can still be joined. "room99" is the last
  // room the loop made, so its name depends on MAX_ROOMS being 100.
  EXPECT_NE(join_or_create_room("lobby", "", nullptr), nullptr);
  EXPECT_NE(join_or_create_room("room99", "x", nullptr), nullptr);
}

TEST_F(RoomsTest, MaxRoomsSettingLowersTheLimit) {
  // The setting counts lobby too, so 3 leaves space for two more rooms.
  config.max_rooms = 3;
  EXPECT_NE(join_or_create_room("two", "", nullptr), nullptr);
  EXPECT_NE(join_or_create_room("three", "", nullptr), nullptr);
  EXPECT_EQ(join_or_create_room("four", "", nullptr), nullptr);
  EXPECT_EQ(active_room_count, 3);
  EXPECT_NE(join_or_create_room("two", "", nullptr), nullptr);

  // Now below the three rooms in use: the limit is checked when a room is created, and lowering it
  // does not close existing rooms.
  config.max_rooms = 1;  // lobby alone
  EXPECT_EQ(join_or_create_room("five", "", nullptr), nullptr);
  EXPECT_NE(join_or_create_room("lobby", "", nullptr), nullptr);
}

TEST_F(RoomsTest, CreationSwitchOffLeavesItToAdministrators) {
  client_slot* alice = user(0, "alice");
  ASSERT_NE(join_or_create_room("old", "", alice), nullptr);
  config.allow_room_creation = 0;
  client_slot* admin = user(1, "root", 1);
  EXPECT_EQ(join_or_create_room("new", "", alice), nullptr);
  // A request without a client has no administrator rights and is refused like alice's.
  EXPECT_EQ(join_or_create_room("new", "", nullptr), nullptr);
  EXPECT_NE(join_or_create_room("old", "", alice), nullptr);
  EXPECT_NE(join_or_create_room("lobby", "", nullptr), nullptr);
  chat_room* made = join_or_create_room("new", "", admin);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->name, "new");
  EXPECT_NE(log_text().find("Room created: new by user root"), std::string::npos);
}

// Joins the usernames with no separator, so tests use one-letter names to keep the order readable.
// Every listed slot is dereferenced and must still be valid.
std::string members_of(const chat_room* room) {
  std::string out;
  for (int i = 0; i < room->member_count; ++i) out += room->members[i]->username;
  return out;
}

TEST_F(RoomsTest, MemberListsKeepOrderAndHoldEachSlotOnce) {
  chat_room* lobby = &global_rooms[0];
  client_slot* a = user(0, "a");
  client_slot* b = user(1, "b");
  client_slot* c = user(2, "c");
  add_client_to_room(lobby, a);
  add_client_to_room(lobby, a);
  add_client_to_room(lobby, b);
  add_client_to_room(lobby, c);
  EXPECT_EQ(members_of(lobby), "abc");

  // "d" never joined, so removing it must leave the list as it was.
  remove_client_from_room(lobby, user(3, "d"));
  EXPECT_EQ(members_of(lobby), "abc");
  remove_client_from_room(lobby, b);
  EXPECT_EQ(members_of(lobby), "ac");
  // Rejoining after a leave appends: b was second in "abc" and comes last in "acb".
  add_client_to_room(lobby, b);
  EXPECT_EQ(members_of(lobby), "acb");

  add_client_to_room(nullptr, a);
  add_client_to_room(lobby, nullptr);
  remove_client_from_room(nullptr, a);
  remove_client_from_room(lobby, nullptr);
  EXPECT_EQ(members_of(lobby), "acb");
}

TEST_F(RoomsTest, FullMemberListRefusesQuietly) {
  chat_room* lobby = &global_rooms[0];
  for (int i = 0; i < MAX_CLIENTS; ++i) add_client_to_room(lobby, &clients[i]);
  EXPECT_EQ(lobby->member_count, MAX_CLIENTS);
  // Every slot of clients is already a member and would be turned away as a duplicate; only a slot
  // from outside the table tests the full list.
  client_slot extra{};
  add_client_to_room(lobby, &extra);
  EXPECT_EQ(lobby->member_count, MAX_CLIENTS);
  EXPECT_EQ(lobby->members[MAX_CLIENTS - 1], &clients[MAX_CLIENTS - 1]);
}

TEST_F(RoomsTest, LeavingEveryRoomTouchesOnlyThatSlot) {
  client_slot* a = user(0, "a");
  client_slot* b = user(1, "b");
  chat_room* lobby = &global_rooms[0];
  chat_room* den = join_or_create_room("den", "", nullptr);
  add_client_to_room(lobby, a);
  add_client_to_room(lobby, b);
  // Joined in the opposite order to lobby, so a is removed from the front of one list and from the
  // end of the other. b stays in both, which keeps den from being removed as empty.
  add_client_to_room(den, b);
  add_client_to_room(den, a);
  remove_client_from_all_rooms(a);
  EXPECT_EQ(members_of(lobby), "b");
  EXPECT_EQ(members_of(den), "b");
}

TEST_F(RoomsTest, RejoiningMovesTheMemberToTheEndOnce) {
  client_slot* a = user(0, "a");
  client_slot* b = user(1, "b");
  chat_room* den = join_or_create_room("den", "", a);
  ASSERT_EQ(join_or_create_room("den", "", b), den);
  ASSERT_EQ(join_or_create_room("den", "", a), den);
  // The list goes "a", "ab", "ba": joining again drops the earlier entry and appends a new one.
  EXPECT_EQ(members_of(den), "ba");
}

// Counts by scanning the table, independently of active_room_count, so comparing the two reveals a
// counter that has drifted. It takes no lock, so call it only when no other thread is changing
// rooms.
int rooms_in_use() {
  int count = 0;
  for (const chat_room& room : global_rooms) count += room.in_use;
  return count;
}

TEST_F(RoomsTest, LastLeaverRemovesTheRoomAndItsEntryIsReused) {
  client_slot* a = user(0, "a");
  client_slot* b = user(1, "b");
  chat_room* vault = join_or_create_room("vault", "secret", a);
  ASSERT_NE(vault, nullptr);
  ASSERT_EQ(join_or_create_room("vault", "secret", b), vault);
  remove_client_from_room(vault, a);
  EXPECT_TRUE(vault->in_use);
  EXPECT_EQ(active_room_count, 2);
  remove_client_from_room(vault, b);
  // vault points into the global table, not to freed memory, so it can still be read after the
  // room is gone.
  EXPECT_FALSE(vault->in_use);
  EXPECT_STREQ(vault->name, "");
  EXPECT_EQ(active_room_count, 1);
  EXPECT_NE(log_text().find("ROOM: Room removed: vault\n"), std::string::npos) << log_text();

  // Name and password are forgotten: the same name with another password is
  // a fresh room, made in the freed entry.
  chat_room* again = join_or_create_room("vault", "other", b);
  ASSERT_EQ(again, vault);
  EXPECT_STREQ(again->password, "other");
  EXPECT_EQ(members_of(again), "b");

  // A pointer kept from before names another room now; adding through it
  // after the room went away changes nothing.
  remove_client_from_all_rooms(b);
  EXPECT_FALSE(vault->in_use);
  add_client_to_room(vault, a);
  EXPECT_EQ(vault->member_count, 0);
  // The same name, last used with a password, now comes back public: the private flag must not
  // outlive the removed room.
  EXPECT_EQ(join_or_create_room("vault", "", nullptr)->is_private, 0);
  EXPECT_EQ(active_room_count, rooms_in_use());
}

TEST_F(RoomsTest, LobbyStaysWhenEmptiedAndRemovedRoomsFreeTheLimit) {
  client_slot* a = user(0, "a");
  chat_room* lobby = &global_rooms[0];
  add_client_to_room(lobby, a);
  remove_client_from_room(lobby, a);
  EXPECT_TRUE(lobby->in_use);
  EXPECT_STREQ(lobby->name, "lobby");

  config.max_rooms = 3;
  ASSERT_NE(join_or_create_room("two", "", a), nullptr);
  ASSERT_NE(join_or_create_room("three", "", a), nullptr);
  // Joining "three" did not take a out of "two", so with lobby all three places are used.
  EXPECT_EQ(join_or_create_room("four", "", a), nullptr);
  remove_client_from_all_rooms(a);
  EXPECT_EQ(active_room_count, 1);
  // Leaving both rooms emptied and removed them, which brings the count from 3 to 1 and makes
  // space for two new ones.
  EXPECT_NE(join_or_create_room("four", "", a), nullptr);
  EXPECT_NE(join_or_create_room("five", "", a), nullptr);
  EXPECT_EQ(active_room_count, 3);
  EXPECT_EQ(rooms_in_use(), 3);
}

// Sessions that keep joining and leaving rooms of few names, while others
// create and remove them: every room stays consistent with its name, and
// the count with the table.
TEST_F(RoomsTest, ConcurrentJoinsAndLeavesKeepTheTableConsistent) {
  constexpr int THREADS = 8;
  // Filled before any thread starts, so the threads only use slots that are complete.
  client_slot* slots[THREADS];
  for (int t = 0; t < THREADS; ++t) {
    char name[16];
    snprintf(name, sizeof name, "u%d", t);
    slots[t] = user(t, name);
  }
  std::thread threads[THREADS];
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads[t] = std::thread([slot = slots[t], t] {
      for (int i = 0; i < 500; ++i) {
        char name[16];
        // Offsets the threads over five names: thread 0 begins at r0 and thread 1 at r1, while
        // threads 0 and 5 ask for the same names, so creation, joining and removal of one room
        // overlap.
        snprintf(name, sizeof name, "r%d", (i + t) % 5);
        chat_room* room = join_or_create_room(name, "", slot);
        if (room) remove_client_from_room(room, slot);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every successful join was paired with a leave, so only lobby may remain. The counts are read
  // after all threads have been joined.
  EXPECT_EQ(active_room_count, 1);
  EXPECT_EQ(rooms_in_use(), 1);
  EXPECT_EQ(global_rooms[0].member_count, 0);
}

TEST_F(RoomsTest, ConcurrentCreatorsOfOneNameShareOneRoom) {
  constexpr int THREADS = 8;
  chat_room* results[THREADS] = {};
  std::thread threads[THREADS];
  for (int t = 0; t < THREADS; ++t) {
    // Each thread writes only its own element of results, so the array needs no lock.
    threads[t] = std::thread([&results, t] {
      for (int i = 0; i < 50; ++i) {
        char name[16];
        snprintf(name, sizeof name, "r%d", i);
        // With no client the rooms get no members, and as nobody leaves, none is removed during
        // the run.
        chat_room* room = join_or_create_room(name, "", nullptr);
        if (i == 49) results[t] = room;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Lobby plus r0 to r49. Eight threads ask for each name, and a name created twice would push the
  // count above 51.
  EXPECT_EQ(active_room_count, 51);
  for (int t = 1; t < THREADS; ++t) EXPECT_EQ(results[t], results[0]);
}

}  // namespace
