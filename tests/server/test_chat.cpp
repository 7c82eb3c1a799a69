// Tests of the chat layer without sockets: a room's lines pass through a
// router that the test drains by hand, so that the order of events between
// loops can be set exactly.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "chat/directory.h"
#include "chat/rooms.h"
#include "chat/session.h"
#include "config/config.h"

namespace {

// Holds every posted line until the test delivers it, as a loop's mailbox would.
class held_router : public line_router {
 public:
  struct posted {
    uint64_t room_id, seq, exclude, connection;
    std::shared_ptr<const std::string> line;
  };
  bool post_room_line(int, uint64_t room_id, uint64_t seq, uint64_t exclude,
                      std::shared_ptr<const std::string> line) override {
    mailbox.push_back({room_id, seq, exclude, 0, std::move(line)});
    return false;
  }
  bool post_direct_line(int, uint64_t connection, std::shared_ptr<const std::string> line) override {
    mailbox.push_back({0, 0, 0, connection, std::move(line)});
    return false;
  }
  bool post_to_session(int, uint64_t connection, std::function<void(session&)> action) override {
    tasks.push_back({connection, std::move(action)});
    return false;
  }
  void wake(int) override {}

  std::deque<posted> mailbox;
  std::deque<std::pair<uint64_t, std::function<void(session&)>>> tasks;
};

// What a connection would send, kept as text.
class recording_output : public session_output {
 public:
  explicit recording_output(uint64_t id) : id_(id) {}
  void send(std::shared_ptr<const std::string> text) override { received += *text; }
  uint64_t id() const override { return id_; }
  std::string received;

 private:
  uint64_t id_;
};

int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() : registry(router, 1, "lobby"), rates(60, 240), world{registry, users, router, fake_clock, rates, mutes} {
    config_set_defaults();
    fake_now = 1000;
  }

  session& user(const std::string& name) {
    outputs.push_back(std::make_unique<recording_output>(outputs.size() + 1));
    sessions.push_back(std::make_unique<session>(world, members, *outputs.back(), 0, name, peer_key{}));
    member_ref me{outputs.back()->id(), 0, name};
    users.admit(me, 100, 4);
    sessions.back()->start();
    deliver();
    return *sessions.back();
  }
  std::string& screen(size_t index) { return outputs[index]->received; }

  // Delivers what the loop's mailbox holds, in order.
  void deliver() {
    while (!router.mailbox.empty()) {
      held_router::posted p = router.mailbox.front();
      router.mailbox.pop_front();
      if (p.connection == 0) members.deliver(p.room_id, p.seq, p.exclude, p.line);
    }
  }

  held_router router;
  room_registry registry;
  user_directory users;
  rate_limiter rates;
  mute_book mutes;
  chat_world world;
  loop_members members;
  std::vector<std::unique_ptr<recording_output>> outputs;
  std::vector<std::unique_ptr<session>> sessions;
};

// A line said in a room before a user's join, still on its way through the
// loop's mailbox, must not reach the joiner after "You joined room:".
TEST_F(ChatTest, JoinerGetsNothingOfTheRoomFromBeforeItsJoin) {
  session& bob = user("bob");
  session& alice = user("alice");
  bob.handle_line("/join den");
  deliver();
  screen(0).clear();
  screen(1).clear();
  bob.handle_line("said before the join");  // posted, not yet delivered
  alice.handle_line("/join den");
  bob.handle_line("said after the join");
  deliver();
  EXPECT_EQ(screen(1), "You joined room: den\n[den] bob: said after the join\n");
  EXPECT_EQ(screen(0), "[den] alice: alice joined the room\n");
}

// A join that a private room refuses leaves the user where it was, and the
// room it was in hears nothing.
TEST_F(ChatTest, RefusedJoinKeepsTheUserInItsRoom) {
  session& bob = user("bob");
  session& alice = user("alice");
  bob.handle_line("/join vault secret");
  deliver();
  screen(1).clear();
  alice.handle_line("/join vault wrong");
  deliver();
  EXPECT_EQ(screen(1), "Could not join room. It might be private or full.\n");
  alice.handle_line("/who");
  EXPECT_EQ(screen(1).substr(screen(1).find("Members")), "Members of lobby (1): alice\n");
}

// The rate window runs on the monotonic clock given to the sessions: sixty
// lines a minute, then refusals until a minute has passed on that clock.
TEST_F(ChatTest, RateWindowFollowsTheMonotonicClock) {
  session& alice = user("alice");
  for (int i = 0; i < 60; ++i) alice.handle_line("/rooms");
  screen(0).clear();
  alice.handle_line("/rooms");
  EXPECT_EQ(screen(0), "Rate limit exceeded. Please wait.\n");
  fake_now += 59999;
  screen(0).clear();
  alice.handle_line("/rooms");
  EXPECT_EQ(screen(0), "Rate limit exceeded. Please wait.\n");
  fake_now += 1;
  screen(0).clear();
  alice.handle_line("/rooms");
  EXPECT_EQ(screen(0).rfind("Available Rooms:", 0), 0u) << screen(0);
}

// A room counts each member once while users move between rooms.
TEST_F(ChatTest, MovesKeepEveryUserInExactlyOneRoom) {
  session& alice = user("alice");
  user("bob");
  alice.handle_line("/join den");
  alice.handle_line("/join lobby");
  alice.handle_line("/join den");
  EXPECT_EQ(registry.room_list(1024), "Available Rooms:\n- lobby (Members: 1)\n- den (Members: 1)\n");
  alice.handle_line("/join lobby");
  EXPECT_EQ(registry.room_list(1024), "Available Rooms:\n- lobby (Members: 2)\n");
}

}  // namespace
