// Stress: 200 users join rooms, chat, list rooms, leave and come back at
// random for a few seconds, so that rooms keep being made and removed;
// afterwards only the rooms with members (and lobby) are left, their member
// counts match the users still connected, and the server still admits a new
// login.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "tcp_client.h"

namespace {

constexpr int USERS = 200;
constexpr int WORKERS = 8;
constexpr int ROOMS = 6;              // r0..r5, made and removed as users come and go
constexpr unsigned SEED = 20261222;   // the same run of choices every time
constexpr auto RUN_TIME = std::chrono::seconds(4);
constexpr int ANSWER_WAIT_MS = 300;
constexpr char PASSWORD[] = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

// The rate window of 60 lines a minute is the account's, across all its
// sessions, and the whole test takes less than a minute: each user may send
// this many lines while the users come and go, and keeps the rest for the
// joins at the end.
constexpr int LINES_PER_ACCOUNT = 52;
constexpr int END_JOIN_ATTEMPTS = 3;
static_assert(LINES_PER_ACCOUNT + END_JOIN_ATTEMPTS < 60);
constexpr int OBSERVER_QUERIES = 50;  // "/rooms" asked by the observer, who has its own window

struct user {
  std::string name;
  TcpClient connection;
  bool connected = false;
  int lines_sent = 0;  // by this account in all its sessions so far
};

std::string user_name(int i) {
  char name[16];
  snprintf(name, sizeof name, "user%03d", i);
  return name;
}

std::string room_name(int r) {
  char name[16];
  snprintf(name, sizeof name, "r%d", r);
  return name;
}

// Logs an already registered user in and waits for its greeting.
bool log_in(user& u, int port) {
  if (!u.connection.connect(port)) return false;
  if (!u.connection.send("LOGIN " + u.name + " " + PASSWORD)) return false;
  bool greeted = u.connection.recv_until("! You are in room lobby", 20000);
  u.connection.clear();
  return greeted;
}

// Reads whatever has arrived, so that no user becomes a reader that stops
// reading; true while the connection is open.
bool drain(user& u) {
  u.connection.recv_until("\x01", 0);
  u.connection.clear();
  return u.connection.fd() >= 0 && !u.connection.wait_closed(0);
}

// Chat lines begin with a blank: a join or "/rooms" read behind a chat line
// of the same user is just part of that chat line.
// Joins and room lists wait for their answer, so nothing is read with them.
// An answer that does not come belongs to a command that was read as part
// of a chat line; the wait for it is kept short since nothing depends on it.
void act(user& u, std::mt19937& random, int port, std::atomic<int>* reconnects,
         std::atomic<int>* unanswered) {
  if (!u.connected) {
    u.connected = log_in(u, port);
    if (u.connected) ++*reconnects;
    return;
  }
  if (!drain(u)) {  // dropped by the server; comes back later
    u.connection.close();
    u.connected = false;
    return;
  }
  // Every line counts against the account's rate window; a user that has
  // used up its share of it only leaves and comes back from then on.
  int choice = u.lines_sent < LINES_PER_ACCOUNT ? static_cast<int>(random() % 100) : 99;
  if (choice < 96) ++u.lines_sent;
  if (choice < 60) {
    u.connection.send(" chat " + std::to_string(random() % 100000) + " from " + u.name);
  } else if (choice < 85) {
    int r = static_cast<int>(random() % (ROOMS + 1));
    u.connection.send("/join " + (r == ROOMS ? std::string("lobby") : room_name(r)));
    if (!u.connection.recv_until("You joined room: ", ANSWER_WAIT_MS)) ++*unanswered;
  } else if (choice < 96) {
    u.connection.send("/rooms");
    if (!u.connection.recv_until("Available Rooms:", ANSWER_WAIT_MS)) ++*unanswered;
  } else {
    // Half of the leavers reset the connection instead of closing it, so
    // that broadcasts meet connections that fail while they send.
    if (random() % 2) {
      linger reset{1, 0};
      setsockopt(u.connection.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    u.connection.close();
    u.connected = false;
  }
  u.connection.clear();
}

// The "/rooms" reply once everybody connected is in room end: the other
// rooms went away with their last members, lobby stays.
std::string settled_listing(int connected) {
  return "Available Rooms:\n- lobby (Members: 0)\n- end (Members: " + std::to_string(connected) +
         ")\n";
}

TEST(Stress, UsersComeAndGoAndTheRoomsStayConsistent) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  int port = server.port();

  std::vector<std::unique_ptr<user>> users;
  for (int i = 0; i < USERS; ++i) {
    users.push_back(std::make_unique<user>());
    users.back()->name = user_name(i);
    std::string reply = handshake_reply(port, "REGISTER " + users.back()->name + " " + PASSWORD);
    ASSERT_EQ(reply.find("Registration successful"), 0u) << users.back()->name << ": " << reply;
  }
  ASSERT_EQ(handshake_reply(port, std::string("REGISTER observer ") + PASSWORD).find("Registration successful"), 0u);
  for (auto& u : users) {
    u->connected = log_in(*u, port);
    ASSERT_TRUE(u->connected) << u->name;
  }

  std::atomic<int> reconnects{0};
  std::atomic<int> unanswered{0};
  std::atomic<long> actions{0};
  auto deadline = std::chrono::steady_clock::now() + RUN_TIME;
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(SEED + static_cast<unsigned>(w));
      std::vector<user*> mine;
      for (int i = w; i < USERS; i += WORKERS) mine.push_back(users[static_cast<size_t>(i)].get());
      while (std::chrono::steady_clock::now() < deadline) {
        for (user* u : mine) {
          if (u->connected && !drain(*u)) {
            u->connection.close();
            u->connected = false;
          }
        }
        act(*mine[random() % mine.size()], random, port, &reconnects, &unanswered);
        ++actions;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(server.running()) << "the server died under load";

  // Quiet now. Every user still connected moves to one room; a user whose
  // last chat line was read together with this join gets no answer and
  // simply asks again.
  int connected = 0;
  for (auto& u : users) {
    if (!u->connected || !drain(*u)) continue;
    bool joined = false;
    for (int attempt = 0; attempt < END_JOIN_ATTEMPTS && !joined; ++attempt) {
      u->connection.clear();
      u->connection.send("/join end");
      joined = u->connection.recv_until("You joined room: end\n", 3000);
    }
    ASSERT_TRUE(joined) << u->name << " got no answer: " << u->connection.received();
    ++connected;
  }
  ASSERT_GT(connected, 0);

  // The sessions of closed connections end on their own: an observer that
  // joins end too asks until the counts settle, bounded.
  user observer;
  observer.name = "observer";
  ASSERT_TRUE(log_in(observer, port));
  ASSERT_TRUE(observer.connection.send("/join end"));
  ASSERT_TRUE(observer.connection.recv_until("You joined room: end\n"));
  ++connected;
  std::string expected = settled_listing(connected);
  bool settled = false;
  for (int ask = 0; ask < OBSERVER_QUERIES && !settled; ++ask) {
    observer.connection.clear();
    ASSERT_TRUE(observer.connection.send("/rooms"));
    // One send of a short reply: it is here whole once its last room is.
    ASSERT_TRUE(observer.connection.recv_until("- end (Members: ", 10000)) << observer.connection.received();
    observer.connection.recv_until(expected, 200);
    settled = observer.connection.received().find(expected) != std::string::npos;
  }
  EXPECT_TRUE(settled) << "expected:\n" << expected << "got:\n" << observer.connection.received();
  printf("%ld actions, %d reconnects, %d commands read with a chat line, %d connected at the end\n",
         actions.load(), reconnects.load(), unanswered.load(), connected);

  user fresh;
  fresh.name = "fresh_user";
  ASSERT_TRUE(register_and_login(fresh.connection, port, fresh.name, PASSWORD));
  EXPECT_TRUE(fresh.connection.recv_until("Welcome, fresh_user! You are in room lobby", 10000));
}

}  // namespace
