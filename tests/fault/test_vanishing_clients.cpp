// Clients that vanish with a reset in the middle of broadcasts, at random,
// for a few seconds: no crash, membership adds up, and no slot is lost.
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "server_process.h"
#include "tcp_client.h"

namespace {

constexpr uint32_t SEED = 7411;  // failures print it
constexpr int SLOT_LIMIT = 40;   // max_clients, so that a lost slot shows soon
constexpr int POOL = 30;         // members kept connected during the churn
constexpr int ACCOUNTS = 30;
// The rate window of 60 lines a minute is the account's, over all its
// sessions: the churn keeps each account below it, and an observer of its
// own counts the members at the end.
constexpr int LINES_PER_ACCOUNT = 50;
constexpr int OBSERVER_ASKS = 50;
const char OBSERVER[] = "watcher";
constexpr auto CHURN_TIME = std::chrono::seconds(5);

std::string account(int i) { return "vanish" + std::to_string(i % ACCOUNTS); }

// The sum of the member counts in the first complete "/rooms" reply of
// text, or -1 when there is none.
int members_listed(const std::string& text) {
  const std::string header = "Available Rooms:\n";
  size_t at = text.find(header);
  if (at == std::string::npos) return -1;
  at += header.size();
  int total = 0;
  const std::string count_mark = " (Members: ";
  while (text.compare(at, 2, "- ") == 0) {
    const size_t end = text.find('\n', at);
    const size_t mark = text.rfind(count_mark, end);
    if (end == std::string::npos || mark == std::string::npos || mark < at) return -1;
    total += std::stoi(text.substr(mark + count_mark.size()));
    at = end + 1;
  }
  return total;
}

// Asks "/rooms" on c until the listed members number expected (the
// sessions of vanished clients end on their own time), a bounded number of
// times, each answer followed by 200 ms in which a change of the count may
// be told.
int settled_member_count(TcpClient& c, int expected) {
  int listed = -1;
  for (int ask = 0; ask < OBSERVER_ASKS; ++ask) {
    c.clear();
    if (!c.send("/rooms") || !c.recv_until(" (Members: ", 2000) || !c.recv_until(")\n", 2000)) {
      continue;
    }
    listed = members_listed(c.received());
    if (listed == expected) break;
    c.recv_until("left the chat", 200);
  }
  return listed;
}

TEST(VanishingClients, ResetsDuringBroadcastsLeakNoSlotAndNoMembership) {
  ServerProcess server;
  // The pool shares a few accounts, several sessions to some.
  ASSERT_TRUE(server.start("max_clients=" + std::to_string(SLOT_LIMIT) +
                           "\nmax_sessions_per_user=500\n"));
  const int port = server.port();
  for (int a = 0; a < ACCOUNTS; ++a) {
    ASSERT_TRUE(register_account(port, account(a), FAULT_PASSWORD));
  }
  ASSERT_TRUE(register_account(port, OBSERVER, FAULT_PASSWORD));

  std::mt19937 random(SEED);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  std::vector<std::unique_ptr<TcpClient>> live;
  std::vector<int> live_account;  // the account index of each of live
  std::vector<int> lines_sent(ACCOUNTS, 0);
  int logins = 0;
  int vanished = 0;
  const auto end = std::chrono::steady_clock::now() + CHURN_TIME;
  while (std::chrono::steady_clock::now() < end) {
    SCOPED_TRACE("seed " + std::to_string(SEED) + " after " + std::to_string(logins) + " logins");
    // Top the pool up; a slot whose session is still ending may be taken.
    while (static_cast<int>(live.size()) < POOL) {
      auto c = std::make_unique<TcpClient>();
      const int which = logins++ % ACCOUNTS;
      const int admitted = login_session(*c, port, account(which), FAULT_PASSWORD);
      ASSERT_NE(admitted, -1) << "login refused oddly: " << c->received();
      if (!admitted) break;
      live.push_back(std::move(c));
      live_account.push_back(which);
    }
    // A burst of chat lines, each broadcast to the whole lobby...
    const int burst = pick(1, 6);
    for (int b = 0; b < burst && !live.empty(); ++b) {
      const size_t sender = static_cast<size_t>(pick(0, static_cast<int>(live.size()) - 1));
      if (lines_sent[static_cast<size_t>(live_account[sender])]++ >= LINES_PER_ACCOUNT) continue;
      send_quietly(live[sender]->fd(), "churn " + std::to_string(logins) + "." + std::to_string(b));
    }
    // ...while members vanish under it.
    const int resets = pick(0, 2);
    for (int r = 0; r < resets && !live.empty(); ++r) {
      const size_t victim = static_cast<size_t>(pick(0, static_cast<int>(live.size()) - 1));
      reset_close(*live[victim]);
      live.erase(live.begin() + static_cast<long>(victim));
      live_account.erase(live_account.begin() + static_cast<long>(victim));
      ++vanished;
    }
    // Now and then one vanishes before its greeting could even be sent.
    if (pick(0, 9) == 0) {
      TcpClient early;
      ASSERT_TRUE(early.connect(port));
      ASSERT_TRUE(early.send("LOGIN " + account(logins++) + " " + FAULT_PASSWORD));
      reset_close(early);
      ++vanished;
    }
    for (auto& c : live) ASSERT_TRUE(drain_nonblocking(c->fd())) << "the server dropped a member";
  }
  ASSERT_TRUE(server.running());
  ASSERT_FALSE(live.empty());
  EXPECT_GT(vanished, 20) << "too little churn to prove anything";

  TcpClient observer;
  ASSERT_EQ(login_session(observer, port, OBSERVER, FAULT_PASSWORD), 1) << observer.received();
  const int members = static_cast<int>(live.size()) + 1;
  EXPECT_EQ(settled_member_count(observer, members), members)
      << "members listed after " << vanished << " resets";

  // With everyone gone, the whole slot table can be filled again, and no further.
  for (auto& c : live) reset_close(*c);
  reset_close(observer);
  live.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (static_cast<int>(live.size()) < SLOT_LIMIT && std::chrono::steady_clock::now() < deadline) {
    auto c = std::make_unique<TcpClient>();
    const int admitted = login_session(*c, port, account(logins++), FAULT_PASSWORD);
    ASSERT_NE(admitted, -1) << c->received();
    if (admitted) live.push_back(std::move(c));
  }
  EXPECT_EQ(static_cast<int>(live.size()), SLOT_LIMIT) << "slots lost";
  TcpClient one_more;
  EXPECT_EQ(login_session(one_more, port, account(0), FAULT_PASSWORD), 0)
      << "admitted beyond max_clients: " << one_more.received();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
