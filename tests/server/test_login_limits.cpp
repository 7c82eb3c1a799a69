// Integration tests of the limits at the door: the failed-login throttle per
// peer address, the cap on sessions of one user, and keepalive on session
// sockets, against the real server binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "password_digest.h"
#include "server_process.h"
#include "tcp_client.h"

namespace {

const std::string REGISTERED = "Registration successful. Please login.\n";
const std::string AUTH_OK = "Authentication successful\n";
const std::string AUTH_FAILED = "Authentication failed: Invalid credentials\n";
const std::string TOO_MANY = "Too many sessions for this user\n";
const std::string FAILED_LOG = "WARN: Authentication failed";
const std::string THROTTLE_LOG = "WARN: Failed logins from 127.0.0.1 are being slowed down";
const char OTHER_ADDRESS[] = "127.0.0.2";
const std::string PW = digest_of("pw");
// The guesses name no account, so that only the address throttle is at work
// (failures for a name that exists would also start the account's own).
const std::string GUESS = "LOGIN nobody wrong";

using steady = std::chrono::steady_clock;

long long ms_since(steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool wait_log_count(const ServerProcess& server, const std::string& needle, size_t count,
                    int timeout_ms = 5000) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  while (count_of(server.log(), needle) < count) {
    if (steady::now() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

// A failed LOGIN from the other loopback address; returns the reply.
std::string fail_from_other_address(int port) {
  TcpClient c;
  if (!c.connect_from(OTHER_ADDRESS, port) || !c.send(GUESS)) return "";
  c.wait_closed();
  return c.received();
}

class LoginThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the addresses in the log, the throttle's record says which one.
    ASSERT_TRUE(server.start("log_addresses=true\n")) << server.console();
    ASSERT_EQ(handshake_reply(server.port(), "REGISTER alice " + PW), REGISTERED);
    TcpClient probe;
    if (!probe.connect_from(OTHER_ADDRESS, server.port())) GTEST_SKIP() << "no 127.0.0.2 here";
  }

  // Five failures a minute are free; the fifth switches the throttle on.
  void throttle_this_address() {
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(handshake_reply(server.port(), GUESS), AUTH_FAILED) << i;
    }
    ASSERT_TRUE(server.wait_log(THROTTLE_LOG)) << server.log();
  }

  ServerProcess server;
};

TEST_F(LoginThrottleTest, SlowsFailuresOfTheGuessingAddressOnly) {
  throttle_this_address();
  for (long long expected_ms : {1000, 2000}) {
    auto sent = steady::now();
    EXPECT_EQ(handshake_reply(server.port(), GUESS, 15000), AUTH_FAILED);
    EXPECT_GE(ms_since(sent), expected_ms - 100) << "answer held back too briefly";
  }

  // The next failure is held for 4 s; meanwhile everyone else is answered.
  TcpClient held;
  ASSERT_TRUE(held.connect(server.port()));
  auto sent = steady::now();
  ASSERT_TRUE(held.send(GUESS));
  ASSERT_TRUE(wait_log_count(server, FAILED_LOG, 8)) << "the held LOGIN was not checked";
  EXPECT_EQ(fail_from_other_address(server.port()), AUTH_FAILED);
  TcpClient success;
  ASSERT_TRUE(success.connect(server.port()));
  ASSERT_TRUE(success.send("LOGIN alice " + PW));
  EXPECT_TRUE(success.recv_until(AUTH_OK)) << "a success from the throttled address waited";
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER bob " + PW), REGISTERED);
  EXPECT_FALSE(held.recv_until(AUTH_FAILED, 0)) << "answered before the others: not held";

  EXPECT_TRUE(held.wait_closed(15000));
  EXPECT_EQ(held.received(), AUTH_FAILED);
  EXPECT_GE(ms_since(sent), 3900);
  EXPECT_EQ(count_of(server.log(), THROTTLE_LOG), 1u) << "one warning per throttle";
  EXPECT_EQ(count_of(server.log(), "Failed logins from " + std::string(OTHER_ADDRESS)), 0u)
      << "the other address was throttled";
}

// A guesser that sends without waiting for answers would learn a failure
// from a missing quick reply; a throttled address owed two answers is
// therefore not read at all until one of them has gone out.
TEST_F(LoginThrottleTest, GuessesThatDoNotWaitAreNotCheckedAhead) {
  throttle_this_address();
  std::vector<std::unique_ptr<TcpClient>> guesses;
  for (int i = 0; i < 4; ++i) {
    guesses.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(guesses.back()->connect(server.port()));
    ASSERT_TRUE(guesses.back()->send(GUESS + std::to_string(i)));
  }
  // Two guesses are checked and held; the other two wait unread. A later
  // peer from the other address is answered meanwhile.
  ASSERT_EQ(fail_from_other_address(server.port()), AUTH_FAILED);
  ASSERT_TRUE(wait_log_count(server, FAILED_LOG, 5u + 2u + 1u));
  EXPECT_EQ(count_of(server.log(), FAILED_LOG), 5u + 2u + 1u) << server.log();
  // A REGISTER guesses no password: the gate lets it through at once,
  // before the first held answer goes out.
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER carol " + PW), REGISTERED);
  EXPECT_FALSE(guesses[0]->recv_until(AUTH_FAILED, 0)) << "the REGISTER waited for the gate";

  for (size_t i = 0; i < guesses.size(); ++i) {
    EXPECT_TRUE(guesses[i]->wait_closed(15000)) << "guess " << i;
    EXPECT_EQ(guesses[i]->received(), AUTH_FAILED) << "guess " << i;
  }
  EXPECT_EQ(count_of(server.log(), FAILED_LOG), 5u + 4u + 1u);
}

// Guesses that wait unread must not crowd out the handshakes of others: a
// gated guesser that hangs up leaves the table of pending handshakes at once.
TEST_F(LoginThrottleTest, GuessersThatHangUpCrowdOutNobody) {
  throttle_this_address();
  TcpClient owed[2];
  for (TcpClient& guess : owed) {
    ASSERT_TRUE(guess.connect(server.port()));
    ASSERT_TRUE(guess.send(GUESS));
  }
  ASSERT_TRUE(wait_log_count(server, FAILED_LOG, 7));
  TcpClient other;
  ASSERT_TRUE(other.connect_from(OTHER_ADDRESS, server.port()));
  // More than the 500 pending handshakes the server held at most once.
  for (int i = 0; i < 600; ++i) {
    TcpClient guess;
    ASSERT_TRUE(guess.connect(server.port())) << i;
    ASSERT_TRUE(guess.send(GUESS)) << i;
  }
  ASSERT_TRUE(other.send(GUESS));
  EXPECT_TRUE(other.wait_closed());
  EXPECT_EQ(other.received(), AUTH_FAILED) << "the peer from the other address was pushed out";
}

TEST(SessionCap, FifthSessionOfOneUserIsRefused) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  std::vector<std::unique_ptr<TcpClient>> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(std::make_unique<TcpClient>());
    if (i == 0) {
      ASSERT_TRUE(register_and_login(*sessions.back(), server.port(), "alice", PW));
      continue;
    }
    ASSERT_TRUE(sessions.back()->connect(server.port()));
    ASSERT_TRUE(sessions.back()->send("LOGIN alice " + PW));
    ASSERT_TRUE(sessions.back()->recv_until(AUTH_OK)) << "session " << i;
  }
  TcpClient fifth;
  ASSERT_TRUE(fifth.connect(server.port()));
  ASSERT_TRUE(fifth.send("LOGIN alice " + PW));
  EXPECT_TRUE(fifth.wait_closed());
  const std::string& reply = fifth.received();
  EXPECT_TRUE(reply.size() >= TOO_MANY.size() &&
              reply.compare(reply.size() - TOO_MANY.size(), TOO_MANY.size(), TOO_MANY) == 0)
      << reply;
  EXPECT_EQ(reply.find("Welcome"), std::string::npos) << reply;
  EXPECT_TRUE(server.wait_log("WARN: Too many sessions for user alice"));

  // Other names, a prefix of this one among them, are counted apart.
  TcpClient ali;
  EXPECT_TRUE(register_and_login(ali, server.port(), "ali", PW));

  // A session that ends gives its place back.
  sessions.front()->close();
  auto deadline = steady::now() + std::chrono::seconds(5);
  std::string again;
  while (again != AUTH_OK && steady::now() < deadline) {
    TcpClient retry;
    ASSERT_TRUE(retry.connect(server.port()));
    ASSERT_TRUE(retry.send("LOGIN alice " + PW));
    retry.recv_until(AUTH_OK, 2000);
    again = retry.received().substr(0, AUTH_OK.size());
  }
  EXPECT_EQ(again, AUTH_OK) << "the ended session still counts";
}

// The kernel's timer of the connection from local_port to remote_port in
// /proc/net/tcp(6): "02:<ticks>" while a keepalive timer runs.
std::string tcp_timer(int local_port, int remote_port) {
  char local[8], remote[8];
  snprintf(local, sizeof local, ":%04X", local_port);
  snprintf(remote, sizeof remote, ":%04X", remote_port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state, queues, timer;
      fields >> slot >> local_address >> remote_address >> state >> queues >> timer;
      if (local_address.size() > 5 && remote_address.size() > 5 &&
          local_address.compare(local_address.size() - 5, 5, local) == 0 &&
          remote_address.compare(remote_address.size() - 5, 5, remote) == 0) {
        return timer;
      }
    }
  }
  return "";
}

int local_port_of(int fd) {
  sockaddr_storage address {};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(SessionSocket, ProbesAQuietPeerWithinAMinute) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.console();
  TcpClient alice;
  ASSERT_TRUE(alice.connect(server.port()));
  const int client_port = local_port_of(alice.fd());
  ASSERT_TRUE(server.wait_log("INFO: Client connected"));
  EXPECT_EQ(tcp_timer(server.port(), client_port).substr(0, 2), "00") << "a pending handshake";
  alice.close();

  ASSERT_TRUE(register_and_login(alice, server.port(), "alice", PW));
  ASSERT_TRUE(alice.recv_until("lobby"));
  auto deadline = steady::now() + std::chrono::seconds(5);
  std::string timer = tcp_timer(server.port(), local_port_of(alice.fd()));
  while (timer.substr(0, 3) != "02:" && steady::now() < deadline) {
    poll(nullptr, 0, 10);
    timer = tcp_timer(server.port(), local_port_of(alice.fd()));
  }
  ASSERT_EQ(timer.substr(0, 3), "02:") << "no keepalive timer on the session socket: " << timer;
  // The timer counts clock ticks of 1/100 s down to the first probe.
  long ticks = std::stol(timer.substr(3), nullptr, 16);
  EXPECT_GT(ticks, 0);
  EXPECT_LE(ticks, 60 * 100);
}

}  // namespace
