// Tests of the room broadcast against socket pairs, with the writer threads
// running: who gets the line, who is dropped, what is logged, the action and
// farewell lines, and the
// private message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "chat/broadcast.h"
#include "config/config.h"
#include "log/log.h"
#include "chat/rooms.h"
#include "scratch_dir.h"
#include "net/send_queue.h"
#include "server.h"
#include "server_tables.h"

namespace {

constexpr int USERS = 6;

constexpr int WAIT_MS = 5000;  // bound of every wait for the writers

// Slots 0..USERS-1 are users named u0, u1, ... whose server end is the slot's
// sock and whose far end (peer_[i]) the test reads; lobby is registered and
// the event log goes to a fresh temporary file.
class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    log_path_ = dir_.file("server.log");
    ASSERT_EQ(log_open(log_path_.c_str()), 1);
    reset_server_tables();
    ASSERT_EQ(send_queue_start(), 1);
    lobby_ = &global_rooms[0];
    for (int i = 0; i < USERS; ++i) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      clients[i].sock = pair[0];
      snprintf(clients[i].username, sizeof clients[i].username, "u%d", i);
      peer_[i] = pair[1];
      std::lock_guard<std::mutex> lock(clients_mutex);
      ASSERT_EQ(send_queue_attach(&clients[i]), 1);
    }
  }

  void TearDown() override {
    for (int i = 0; i < USERS; ++i) {
      send_queue_detach(&clients[i]);
      close(clients[i].sock);
      if (peer_[i] >= 0) close(peer_[i]);
    }
    send_queue_stop();
    memset(clients, 0, sizeof clients);
    log_close();
  }

  void join(std::initializer_list<int> users) {
    for (int i : users) add_client_to_room(lobby_, &clients[i]);
  }

  // The peer has gone: a send to its slot fails.
  void hang_up(int i) {
    close(peer_[i]);
    peer_[i] = -1;
  }

  // Everything user i's far end has got once the writers have sent all that
  // is queued (every reader here reads, or the socket pair holds it all).
  std::string pending(int i) {
    EXPECT_EQ(send_queue_drain(WAIT_MS), 1);
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(peer_[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  std::string members() const {
    std::string out;
    for (int i = 0; i < lobby_->member_count; ++i) out += lobby_->members[i]->username;
    return out;
  }

  std::string log_text() const { return read_file(log_path_); }

  ScratchDir dir_{"chat-broadcast"};
  std::string log_path_;
  chat_room* lobby_ = nullptr;
  int peer_[USERS] = {};
};

TEST_F(BroadcastTest, OtherMembersGetTheLineOnceAndItIsLogged) {
  join({0, 1, 2});
  lobby_->members[lobby_->member_count++] = &clients[1];  // listed twice
  broadcast_room_message(lobby_, "hello", &clients[0]);
  EXPECT_EQ(pending(0), "");
  EXPECT_EQ(pending(1), "[lobby] u0: hello\n");
  EXPECT_EQ(pending(2), "[lobby] u0: hello\n");
  EXPECT_EQ(pending(3), "");
  EXPECT_EQ(lobby_->member_count, 4);
  std::string log = log_text();
  EXPECT_NE(log.find("MESSAGE: [lobby] u0: hello\n"), std::string::npos) << log;
}

TEST_F(BroadcastTest, TextIsPassedThroughUnchanged) {
  join({0, 1});
  broadcast_room_message(lobby_, "two\nlines [x] \033[31m\n", &clients[0]);
  EXPECT_EQ(pending(1), "[lobby] u0: two\nlines [x] \033[31m\n\n");
  // Slash lines are the session's commands and never get here as chat; a
  // presence text of a user whose name begins with "/" is delivered.
  broadcast_room_message(lobby_, "/u0 joined the room", &clients[0]);
  EXPECT_EQ(pending(1), "[lobby] u0: /u0 joined the room\n");
}

TEST_F(BroadcastTest, ActionLineGoesToTheOtherMembers) {
  join({0, 1, 2});
  broadcast_room_action(lobby_, "waves", &clients[0]);
  EXPECT_EQ(pending(0), "");
  EXPECT_EQ(pending(1), "[lobby] * u0 waves\n");
  EXPECT_EQ(pending(2), "[lobby] * u0 waves\n");
  EXPECT_NE(log_text().find("MESSAGE: [lobby] * u0 waves\n"), std::string::npos);
  broadcast_room_action(lobby_, "lurks", &clients[3]);  // no member
  EXPECT_EQ(pending(1), "");
}

TEST_F(BroadcastTest, FarewellReachesTheLastRoomAlsoOfADroppedSender) {
  join({0, 1, 2});
  for (int i = 0; i < USERS; ++i) safe_strcpy(clients[i].current_room, "lobby", NAME_SIZE);
  broadcast_farewell(&clients[0], "u0 left the chat");
  EXPECT_EQ(pending(1), "[lobby] u0: u0 left the chat\n");
  EXPECT_EQ(pending(0), "");

  // Dropped by a delivery: gone and no longer listed, still announced.
  remove_client_from_room(lobby_, &clients[2]);
  clients[2].gone = 1;
  broadcast_farewell(&clients[2], "u2 left the chat");
  EXPECT_EQ(pending(1), "[lobby] u2: u2 left the chat\n");

  // A live slot that is no member, or a room that does not exist: nothing.
  broadcast_farewell(&clients[3], "u3 left the chat");
  safe_strcpy(clients[0].current_room, "nowhere", NAME_SIZE);
  broadcast_farewell(&clients[0], "u0 left the chat");
  EXPECT_EQ(pending(1), "");
}

// Each row is a broadcast that must deliver and log nothing.
struct silent_case {
  const char* what;
  const char* text;
  int sender;  // index of the sender, -1 for none
  int sender_gone;
};

TEST_F(BroadcastTest, BroadcastsThatReachNobodyAndLeaveNoTrace) {
  const silent_case cases[] = {
      {"sender not a member", "quiet", 3, 0},
      {"no sender", "quiet", -1, 0},
      {"sender gone", "quiet", 0, 1},
  };
  join({0, 1, 2});
  for (const silent_case& c : cases) {
    SCOPED_TRACE(c.what);
    client_slot* sender = c.sender >= 0 ? &clients[c.sender] : nullptr;
    if (sender) sender->gone = c.sender_gone;
    broadcast_room_message(lobby_, c.text, sender);
    if (sender) sender->gone = 0;
    for (int i = 0; i < USERS; ++i) EXPECT_EQ(pending(i), "") << "user " << i;
    EXPECT_EQ(log_text().find("MESSAGE"), std::string::npos);
  }
  broadcast_room_message(nullptr, "quiet", &clients[0]);
  EXPECT_EQ(pending(1), "");
  EXPECT_EQ(lobby_->member_count, 3);
}

TEST_F(BroadcastTest, SenderAloneIsStillLogged) {
  join({0});
  broadcast_room_message(lobby_, "anyone?", &clients[0]);
  EXPECT_EQ(pending(0), "");
  EXPECT_NE(log_text().find("MESSAGE: [lobby] u0: anyone?\n"), std::string::npos);
}

// A writer learns of a dead peer when its send fails; the next broadcast then
// drops the member from the room.
TEST_F(BroadcastTest, AdjacentDeadRecipientsAreBothDroppedAndTheNextIsServed) {
  join({0, 1, 2, 3, 4});
  hang_up(1);
  hang_up(2);
  broadcast_room_message(lobby_, "still here?", &clients[0]);
  EXPECT_EQ(pending(3), "[lobby] u0: still here?\n");
  broadcast_room_message(lobby_, "and now?", &clients[0]);
  EXPECT_EQ(members(), "u0u3u4");
  EXPECT_EQ(clients[1].gone, 1);
  EXPECT_EQ(clients[2].gone, 1);
  EXPECT_EQ(clients[3].gone, 0);
  EXPECT_EQ(pending(3), "[lobby] u0: and now?\n");
  EXPECT_EQ(pending(4), "[lobby] u0: still here?\n[lobby] u0: and now?\n");
  // The descriptors stay open for their sessions to close; they keep their
  // numbers, so nothing else can have been given them.
  EXPECT_GT(clients[1].sock, 0);
  EXPECT_NE(fcntl(clients[1].sock, F_GETFD), -1);
  EXPECT_NE(log_text().find("MESSAGE: [lobby] u0: still here?\n"), std::string::npos);
}

TEST_F(BroadcastTest, GoneMemberIsSkippedAndKeptInTheList) {
  join({0, 1, 2});
  clients[1].gone = 1;
  broadcast_room_message(lobby_, "hi", &clients[0]);
  EXPECT_EQ(pending(1), "");
  EXPECT_EQ(pending(2), "[lobby] u0: hi\n");
  EXPECT_EQ(members(), "u0u1u2");
}

TEST_F(BroadcastTest, LongestLineArrivesWholeWithItsNewline) {
  chat_room* room = join_or_create_room(std::string(31, 'r').c_str(), "", nullptr);
  ASSERT_NE(room, nullptr);
  safe_strcpy(clients[0].username, std::string(31, 's').c_str(), sizeof clients[0].username);
  add_client_to_room(room, &clients[0]);
  add_client_to_room(room, &clients[1]);
  std::string text(1024, 't');
  broadcast_room_message(room, text.c_str(), &clients[0]);
  EXPECT_EQ(pending(1), "[" + std::string(31, 'r') + "] " + std::string(31, 's') + ": " + text + "\n");
}

// Reads until out holds size bytes (bounded).
bool read_up_to(int fd, std::string* out, size_t size) {
  char buffer[65536];
  while (out->size() < size) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, WAIT_MS) != 1) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer sees the end of the connection (bounded).
bool read_to_end(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, WAIT_MS) != 1) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
}

TEST_F(BroadcastTest, MemberThatNeverReadsIsDroppedOnceItsQueueIsFull) {
  config.max_send_queue = 65536;
  join({0, 1, 2});
  std::string text(1000, 'x');
  std::string expected;
  std::string got;
  int sent = 0;
  while (room_has_member_locked(lobby_, &clients[1]) && sent < 5000) {
    std::string line = text + std::to_string(sent++);
    broadcast_room_message(lobby_, line.c_str(), &clients[0]);
    expected += "[lobby] u0: " + line + "\n";
    // The member that reads keeps up, so only the other one fills its queue.
    ASSERT_TRUE(read_up_to(peer_[2], &got, expected.size())) << "line " << sent;
  }
  ASSERT_FALSE(room_has_member_locked(lobby_, &clients[1])) << "never dropped after " << sent;
  EXPECT_EQ(clients[1].gone, 1);
  // Its writer shuts the connection down: after its backlog it sees the end.
  std::string backlog;
  EXPECT_TRUE(read_to_end(peer_[1], &backlog));
  EXPECT_LT(backlog.size(), expected.size());
  EXPECT_EQ(expected.compare(0, backlog.size(), backlog), 0)
      << "the stuck member got other bytes than the room's lines";
  // The member that reads got every line, whole and in order.
  EXPECT_EQ(got, expected);
  bool warned = false;
  for (int attempt = 0; attempt < 500 && !warned; ++attempt) {
    warned = log_text().find("WARN: Send queue of u1 exceeded\n") != std::string::npos;
    if (!warned) usleep(10000);
  }
  EXPECT_TRUE(warned) << log_text();
}

TEST_F(BroadcastTest, PrivateMessageReachesEveryLiveSessionOfThatName) {
  safe_strcpy(clients[2].username, "bob", sizeof clients[2].username);
  safe_strcpy(clients[3].username, "bob", sizeof clients[3].username);
  safe_strcpy(clients[4].username, "bob", sizeof clients[4].username);
  clients[2].gone = 1;
  send_private_message(&clients[0], "bob", "psst");
  EXPECT_EQ(pending(2), "");
  EXPECT_EQ(pending(3), "[PM from u0]: psst\n");
  EXPECT_EQ(pending(4), "[PM from u0]: psst\n");
  EXPECT_EQ(pending(0), "[PM to bob]: psst\n");

  send_private_message(&clients[0], "Bob", "psst");
  EXPECT_EQ(pending(0), "User 'Bob' not found or offline.\n");
  EXPECT_EQ(pending(3), "");
}

}  // namespace
