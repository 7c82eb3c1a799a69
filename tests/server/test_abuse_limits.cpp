// Integration tests of the abuse limits against the real server binary, each
// an attack in small: a rate window that reconnects do not reset, guesses at
// one account from many addresses, the eviction of a throttled address, one
// address taking every session or room, a registration burst and a flood of
// silent connections. Addresses of 127.0.0.0/8 stand for distinct peers.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "tcp_client.h"

namespace {

const std::string REGISTERED = "Registration successful. Please login.\n";
const std::string AUTH_OK = "Authentication successful\n";
const std::string AUTH_FAILED = "Authentication failed: Invalid credentials\n";
const std::string RATE_LIMITED = "Rate limit exceeded. Please wait.\n";
const std::string TOO_MANY_CONNECTIONS = "Too many connections from your address\n";
const std::string TOO_MANY_ROOMS = "You have created too many rooms\n";
const std::string TOO_MANY_REGISTRATIONS =
    "Registration failed. Too many registrations from your address; try later.\n";
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string WRONG = DIGEST.substr(0, 63) + "9";

using steady = std::chrono::steady_clock;

long long ms_since(steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// 127.0.<group>.<n>, n from 1.
std::string loopback(int group, int n) { return "127.0." + std::to_string(group) + "." + std::to_string(n); }

// The whole reply to one handshake line sent from source.
std::string reply_from(const std::string& source, int port, const std::string& line, int timeout_ms = 5000) {
  TcpClient c;
  if (!c.connect_from(source.c_str(), port) || !c.send(line)) return "<no connection>";
  c.wait_closed(timeout_ms);
  return c.received();
}

// Logs name in on c from source and waits for the greeting.
bool login_from(TcpClient& c, const std::string& source, int port, const std::string& name) {
  return c.connect_from(source.c_str(), port) && c.send("LOGIN " + name + " " + DIGEST) &&
         c.recv_until("Welcome, " + name + "!");
}

class AbuseLimits : public ::testing::Test {
 protected:
  void start(const std::string& conf = "") {
    server_.keep_default_limits();
    ASSERT_TRUE(server_.start(conf)) << server_.console();
    TcpClient probe;
    if (!probe.connect_from("127.0.0.2", server_.port())) GTEST_SKIP() << "no 127.0.0.2 here";
  }
  // Registers each name, from an address of its own so that no
  // registration limit gets in the way.
  void enrol(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(reply_from(loopback(200, static_cast<int>(i) + 1), server_.port(), "REGISTER " + names[i] + " " + DIGEST),
                REGISTERED)
          << names[i];
    }
  }
  int port() const { return server_.port(); }

  ServerProcess server_;
};

// One account in five sessions in turn, twenty lines each: the window is the
// account's, so the lines past the sixtieth are refused however often it
// logs in again, and one WARN says so.
TEST_F(AbuseLimits, ReconnectsDoNotResetTheRateWindow) {
  start();
  enrol({"alice", "bob", "carol"});
  TcpClient bob;
  ASSERT_TRUE(login_from(bob, "127.0.0.3", port(), "bob"));
  for (int session = 0; session < 5; ++session) {
    TcpClient alice;
    ASSERT_TRUE(login_from(alice, "127.0.0.1", port(), "alice")) << session;
    std::string batch;
    for (int i = 0; i < 20; ++i) batch += "line " + std::to_string(session * 20 + i) + "\n";
    ASSERT_TRUE(alice.send(batch));
    if (session < 3) {
      ASSERT_TRUE(bob.recv_until("alice: line " + std::to_string(session * 20 + 19) + "\n")) << session;
      continue;
    }
    std::string refusals;
    for (int i = 0; i < 20; ++i) refusals += RATE_LIMITED;
    EXPECT_TRUE(alice.recv_until(refusals)) << "session " << session << ": " << alice.received();
  }
  // carol's line comes after every line of alice's, so once bob has it,
  // whatever of alice's was to reach him has.
  TcpClient carol;
  ASSERT_TRUE(login_from(carol, "127.0.0.4", port(), "carol"));
  ASSERT_TRUE(carol.send("marker\n"));
  ASSERT_TRUE(bob.recv_until("carol: marker\n")) << bob.received();
  EXPECT_EQ(count_of(bob.received(), "] alice: line "), 60u) << bob.received();
  EXPECT_EQ(bob.received().find("alice: line 60\n"), std::string::npos);
  EXPECT_EQ(count_of(server_.log(), "WARN: Rate limit hit by alice"), 1u) << server_.log();
}

// Ten wrong passwords for one account from ten addresses start its
// throttle: from then on every answer for it, the right one too, is held,
// 1 s and then 2 s; other accounts are not slowed.
TEST_F(AbuseLimits, GuessesFromManyAddressesThrottleTheAccount) {
  start();
  enrol({"alice", "bob"});
  std::vector<std::unique_ptr<TcpClient>> guesses;
  for (int i = 0; i < 10; ++i) {
    guesses.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(guesses.back()->connect_from(loopback(1, i + 1).c_str(), port()));
    ASSERT_TRUE(guesses.back()->send("LOGIN alice " + WRONG));
  }
  for (auto& guess : guesses) {
    ASSERT_TRUE(guess->wait_closed(10000));
    EXPECT_EQ(guess->received(), AUTH_FAILED);
  }
  ASSERT_TRUE(server_.wait_log("alice are being slowed down")) << server_.log();

  auto sent = steady::now();
  EXPECT_EQ(reply_from(loopback(1, 11), port(), "LOGIN alice " + WRONG, 15000), AUTH_FAILED);
  EXPECT_GE(ms_since(sent), 900) << "a wrong guess from a new address was not held";
  sent = steady::now();
  TcpClient owner;
  ASSERT_TRUE(owner.connect_from(loopback(1, 12).c_str(), port()));
  ASSERT_TRUE(owner.send("LOGIN alice " + DIGEST));
  EXPECT_TRUE(owner.recv_until(AUTH_OK, 15000)) << owner.received();
  EXPECT_GE(ms_since(sent), 1900) << "the right password was answered sooner than a wrong one";

  sent = steady::now();
  TcpClient other;
  ASSERT_TRUE(login_from(other, loopback(1, 13), port(), "bob"));
  EXPECT_LT(ms_since(sent), 900) << "another account was slowed down";
}

// A throttled address stays throttled while more than a thousand other
// addresses fail once each: an idle entry goes before a running throttle.
TEST_F(AbuseLimits, OtherAddressesCannotPushOutAThrottledOne) {
  start();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reply_from("127.0.0.9", port(), "LOGIN nobody " + WRONG), AUTH_FAILED);
  ASSERT_TRUE(server_.wait_log("WARN: Failed logins from")) << server_.log();
  constexpr int PASSERS = 1100;
  constexpr int BATCH = 100;
  for (int first = 0; first < PASSERS; first += BATCH) {
    std::vector<std::unique_ptr<TcpClient>> batch;
    for (int i = first; i < first + BATCH; ++i) {
      batch.push_back(std::make_unique<TcpClient>());
      ASSERT_TRUE(batch.back()->connect_from(loopback(10 + i / 250, 1 + i % 250).c_str(), port())) << i;
      ASSERT_TRUE(batch.back()->send("LOGIN passer" + std::to_string(i) + " " + WRONG));
    }
    for (auto& c : batch) {
      ASSERT_TRUE(c->wait_closed(20000));
      ASSERT_EQ(c->received(), AUTH_FAILED);
    }
  }
  const auto sent = steady::now();
  EXPECT_EQ(reply_from("127.0.0.9", port(), "LOGIN nobody " + WRONG, 15000), AUTH_FAILED);
  EXPECT_GE(ms_since(sent), 900) << "the throttled address started afresh";
}

// One address gets at most max_sessions_per_address sessions and a user at
// most max_rooms_per_user rooms of its own; another address and an
// administrator are not held back by that.
TEST_F(AbuseLimits, OneAddressCannotTakeEverySessionOrRoom) {
  start("max_sessions_per_user=10\nadmins=boss\n");
  enrol({"alice", "bob", "carol", "boss"});
  std::vector<std::unique_ptr<TcpClient>> sessions;
  for (int i = 0; i < 20; ++i) {
    sessions.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(login_from(*sessions.back(), "127.0.0.1", port(), i < 10 ? "alice" : "bob")) << i;
  }
  EXPECT_EQ(reply_from("127.0.0.1", port(), "LOGIN carol " + DIGEST), TOO_MANY_CONNECTIONS);
  TcpClient elsewhere;
  ASSERT_TRUE(login_from(elsewhere, "127.0.0.2", port(), "carol"));

  // alice's sessions make five rooms and stay in them; a sixth is refused.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sessions[i]->send("/join mine" + std::to_string(i) + "\n"));
    ASSERT_TRUE(sessions[i]->recv_until("You joined room: mine" + std::to_string(i) + "\n")) << i;
  }
  ASSERT_TRUE(sessions[5]->send("/join mine5\n"));
  EXPECT_TRUE(sessions[5]->recv_until(TOO_MANY_ROOMS)) << sessions[5]->received();
  ASSERT_TRUE(sessions[6]->send("/join mine0\n"));
  EXPECT_TRUE(sessions[6]->recv_until("You joined room: mine0\n")) << "joining a room is no creating";

  TcpClient boss;
  ASSERT_TRUE(login_from(boss, "127.0.0.5", port(), "boss"));
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(boss.send("/join hall" + std::to_string(i) + "\n"));
    EXPECT_TRUE(boss.recv_until("You joined room: hall" + std::to_string(i) + "\n")) << i;
  }
}

// Ten successful registrations an hour from one address; refused ones do
// not count, and another address has its own ten.
TEST_F(AbuseLimits, RegistrationBurstFromOneAddressStopsAtTheLimit) {
  start();
  ASSERT_EQ(reply_from("127.0.0.2", port(), "REGISTER taken " + DIGEST), REGISTERED);
  EXPECT_EQ(reply_from("127.0.0.1", port(), "REGISTER taken " + DIGEST),
            "Registration failed. Username may already exist.\n");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(reply_from("127.0.0.1", port(), "REGISTER burst" + std::to_string(i) + "x " + DIGEST), REGISTERED) << i;
  }
  EXPECT_EQ(reply_from("127.0.0.1", port(), "REGISTER burstmore " + DIGEST), TOO_MANY_REGISTRATIONS);
  EXPECT_EQ(reply_from("127.0.0.3", port(), "REGISTER another " + DIGEST), REGISTERED);
  EXPECT_TRUE(server_.wait_log("burstmore")) << "a refused registration is logged with its name";
}

// Silent connections from one address beyond max_pending_per_address are
// closed at once and push out nobody: a peer from elsewhere that connected
// before the flood still logs in, and so does one that connects during it.
TEST_F(AbuseLimits, SilentFloodFromOneAddressCrowdsOutNobody) {
  start();
  enrol({"alice", "bob"});
  TcpClient early;
  ASSERT_TRUE(early.connect_from("127.0.0.2", port()));
  std::vector<std::unique_ptr<TcpClient>> flood;
  for (int i = 0; i < 60; ++i) {
    flood.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(flood.back()->connect_from("127.0.0.7", port())) << i;
  }
  for (int i = 10; i < 60; ++i) ASSERT_TRUE(flood[i]->wait_closed(2000)) << "flood connection " << i;
  EXPECT_FALSE(flood[0]->wait_closed(0)) << "the first ten wait for their handshake";
  ASSERT_TRUE(early.send("LOGIN alice " + DIGEST));
  EXPECT_TRUE(early.recv_until(AUTH_OK)) << early.received();
  TcpClient during;
  ASSERT_TRUE(login_from(during, "127.0.0.3", port(), "bob"));
}

}  // namespace
