// Unit tables of the login throttle, per address and per account, on a
// clock the test sets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "auth/login_throttle.h"

namespace {

// Feeds login_throttle with failures and LOGIN outcomes at times given by hand, so that minutes
// pass without waiting, and compares the returned holds and started flags with tables. Failures go
// in through address_failure, or as an outcome through answer, and the two is_throttled queries
// tell whether a throttle runs. State builds up inside one login_throttle, so the order of the
// calls matters and a scenario begins with a new object. The key helpers turn address text into
// peers, and numbered_key supplies the crowds that fill the tables.
constexpr int64_t T0 = 5000000;  // any start; the clock is the test's own

// Goes through a real sockaddr_in, so the key comes from the same peer_key_of that PeerKeys
// checks. The result of inet_pton is not looked at: text has to be a valid dotted IPv4 address.
peer_key ipv4_key(const char* text) {
  sockaddr_in address {};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, text, &address.sin_addr);
  return peer_key_of(reinterpret_cast<const sockaddr*>(&address));
}

peer_key ipv6_key(const char* text) {
  sockaddr_in6 address {};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return peer_key_of(reinterpret_cast<const sockaddr*>(&address));
}

// The n-th address of 10.0.0.0/8.
peer_key numbered_key(int n) {
  peer_key key = ipv4_key("10.0.0.0");
  // The last three bytes of the key are the last three octets: 100000 is 0x0186A0 and gives
  // 10.1.134.160. Keys differ for n from 0 to 16777215; the casts drop higher bits.
  key.bytes[13] = static_cast<unsigned char>(n >> 16);
  key.bytes[14] = static_cast<unsigned char>(n >> 8);
  key.bytes[15] = static_cast<unsigned char>(n);
  return key;
}

enum step_kind { FAIL, CHECK };

// The loop does not read started for a CHECK, so the tables just put 0 there.
struct step {
  step_kind kind;
  int64_t at_ms;   // after T0
  int64_t expect;  // FAIL: the hold; CHECK: 1 while throttled
  bool started;    // FAIL: whether this failure switched the throttle on
};

struct scenario {
  const char* name;
  std::vector<step> steps;
};

TEST(AddressThrottle, HoldsFollowTheClock) {
  // In the second scenario the failure at 0 is exactly a minute old at 60000 and no longer counts;
  // at 61000 the failures from 15000 on make five within 46 s. In the third the latest failure is
  // at 100, so the throttle runs at 60099 and is over at 60100. In the fourth the gaps of 59 s
  // never reach a minute, so the hold keeps doubling. The failure that starts a throttle is itself
  // not held; the next one waits 1000 ms.
  const scenario scenarios[] = {
      {"five failures within a minute start it; holds double up to ten seconds",
       {{FAIL, 0, 0, 0}, {FAIL, 1000, 0, 0}, {FAIL, 2000, 0, 0}, {FAIL, 3000, 0, 0},
        {CHECK, 3000, 0, 0}, {FAIL, 4000, 0, 1}, {CHECK, 4000, 1, 0},
        {FAIL, 5000, 1000, 0}, {FAIL, 6000, 2000, 0}, {FAIL, 7000, 4000, 0},
        {FAIL, 8000, 8000, 0}, {FAIL, 9000, 10000, 0}, {FAIL, 10000, 10000, 0}}},
      {"failures spread over more than a minute do not; the window slides",
       {{FAIL, 0, 0, 0}, {FAIL, 15000, 0, 0}, {FAIL, 30000, 0, 0}, {FAIL, 45000, 0, 0},
        {FAIL, 60000, 0, 0}, {CHECK, 60000, 0, 0}, {FAIL, 61000, 0, 1},
        {FAIL, 62000, 1000, 0}}},
      {"a quiet minute ends it and the count starts afresh",
       {{FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 1},
        {FAIL, 100, 1000, 0}, {CHECK, 60099, 1, 0}, {CHECK, 60100, 0, 0},
        {FAIL, 60100, 0, 0}, {FAIL, 60200, 0, 0}, {FAIL, 60300, 0, 0}, {FAIL, 60400, 0, 0},
        {FAIL, 60500, 0, 1}, {FAIL, 60600, 1000, 0}}},
      {"a failure within each minute keeps it going at the longest hold",
       {{FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 1},
        {FAIL, 59000, 1000, 0}, {FAIL, 118000, 2000, 0}, {FAIL, 177000, 4000, 0},
        {FAIL, 236000, 8000, 0}, {FAIL, 295000, 10000, 0}, {CHECK, 354999, 1, 0},
        {FAIL, 354999, 10000, 0}}},
  };
  const peer_key key = ipv4_key("192.0.2.7");
  for (const scenario& s : scenarios) {
    login_throttle throttle;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const step& st = s.steps[i];
      if (st.kind == CHECK) {
        EXPECT_EQ(throttle.address_is_throttled(key, T0 + st.at_ms), st.expect == 1)
            << s.name << ", step " << i << " (check at " << st.at_ms << " ms)";
        continue;
      }
      // Preset to the opposite of the expected flag, so a call that leaves it untouched fails the
      // comparison below.
      bool started = !st.started;
      EXPECT_EQ(throttle.address_failure(key, T0 + st.at_ms, &started), st.expect)
          << s.name << ", step " << i << " (failure at " << st.at_ms << " ms)";
      EXPECT_EQ(started, st.started) << s.name << ", step " << i;
    }
  }
}

// The outcomes of LOGINs for one account from ever new addresses, so that
// only the account's rule can hold them.
TEST(AccountThrottle, EveryAnswerIsHeldOnceTenFailuresStartIt) {
  struct login {
    login_outcome outcome;
    int64_t at_ms;
    int64_t hold;
    bool started;
  };
  // In the first scenario the failures at 0 to 8 and at 599000 make ten within ten minutes; the
  // success between them does not clear the count. The holds run 1, 2, 4, 8, 16 s, then 30 s
  // because 32 would pass the limit. Successes are held but do not prolong the throttle: the
  // latest failure is at 599007, so it ends at 1199007. In the second, ten failures span 630 s and
  // start nothing; at 640000 those from 70000 on are ten within 570 s. The third has twelve rows,
  // enough to start it if they counted.
  const struct {
    const char* name;
    std::vector<login> logins;
  } scenarios[] = {
      {"the tenth failure in ten minutes starts it; right and wrong are held alike, doubling to 30 s",
       {{login_outcome::wrong_password, 0, 0, false}, {login_outcome::wrong_password, 1, 0, false},
        {login_outcome::wrong_password, 2, 0, false}, {login_outcome::wrong_password, 3, 0, false},
        {login_outcome::wrong_password, 4, 0, false}, {login_outcome::wrong_password, 5, 0, false},
        {login_outcome::wrong_password, 6, 0, false}, {login_outcome::wrong_password, 7, 0, false},
        {login_outcome::wrong_password, 8, 0, false}, {login_outcome::success, 9, 0, false},
        {login_outcome::wrong_password, 599000, 0, true},
        {login_outcome::success, 599001, 1000, false}, {login_outcome::wrong_password, 599002, 2000, false},
        {login_outcome::store_error, 599003, 4000, false}, {login_outcome::success, 599004, 8000, false},
        {login_outcome::success, 599005, 16000, false}, {login_outcome::success, 599006, 30000, false},
        {login_outcome::wrong_password, 599007, 30000, false},
        // Ten minutes after the latest failure it is over, successes or not.
        {login_outcome::success, 1199006, 30000, false}, {login_outcome::success, 1199007, 0, false}}},
      {"failures spread over more than ten minutes do not start it",
       {{login_outcome::wrong_password, 0, 0, false}, {login_outcome::wrong_password, 70000, 0, false},
        {login_outcome::wrong_password, 140000, 0, false}, {login_outcome::wrong_password, 210000, 0, false},
        {login_outcome::wrong_password, 280000, 0, false}, {login_outcome::wrong_password, 350000, 0, false},
        {login_outcome::wrong_password, 420000, 0, false}, {login_outcome::wrong_password, 490000, 0, false},
        {login_outcome::wrong_password, 560000, 0, false}, {login_outcome::wrong_password, 630000, 0, false},
        {login_outcome::success, 630001, 0, false}, {login_outcome::wrong_password, 640000, 0, true}}},
      {"store errors and successes never count as failures",
       {{login_outcome::store_error, 0, 0, false}, {login_outcome::store_error, 0, 0, false},
        {login_outcome::store_error, 0, 0, false}, {login_outcome::store_error, 0, 0, false},
        {login_outcome::store_error, 0, 0, false}, {login_outcome::store_error, 0, 0, false},
        {login_outcome::success, 0, 0, false}, {login_outcome::success, 0, 0, false},
        {login_outcome::success, 0, 0, false}, {login_outcome::success, 0, 0, false},
        {login_outcome::store_error, 0, 0, false}, {login_outcome::success, 0, 0, false}}},
  };
  for (const auto& s : scenarios) {
    login_throttle throttle;
    for (size_t i = 0; i < s.logins.size(); ++i) {
      const login& l = s.logins[i];
      const login_verdict verdict = throttle.answer(numbered_key(static_cast<int>(i)), "alice", l.outcome, T0 + l.at_ms);
      EXPECT_EQ(verdict.hold_ms, l.hold) << s.name << ", login " << i;
      EXPECT_EQ(verdict.account_started, l.started) << s.name << ", login " << i;
      EXPECT_FALSE(verdict.address_started) << s.name << ", login " << i;
    }
  }
}

// An unknown name must leave no entry in the account table, or made-up names could fill it. The
// address still pays: its fifth failure, i == 4, starts its throttle.
TEST(AccountThrottle, UnknownNamesCountForTheAddressAlone) {
  login_throttle throttle;
  const peer_key guesser = ipv4_key("192.0.2.1");
  for (int i = 0; i < 20; ++i) {
    const login_verdict v = throttle.answer(guesser, "nobody", login_outcome::unknown_name, T0 + i);
    EXPECT_FALSE(v.account_started) << i;
    EXPECT_EQ(v.address_started, i == 4) << i;
  }
  EXPECT_TRUE(throttle.address_is_throttled(guesser, T0 + 20));
  EXPECT_FALSE(throttle.account_is_throttled("nobody", T0 + 20));
  EXPECT_EQ(throttle.account_entries(), 0u);
  // A right password from the throttled address is not held by it.
  EXPECT_EQ(throttle.answer(guesser, "alice", login_outcome::success, T0 + 21).hold_ms, 0);
}

// At the eleventh failure the address asks for 10 s and the account for 1 s; the expected 10000
// shows that the larger is taken, not the sum.
TEST(AccountThrottle, TheLongerOfBothHoldsWins) {
  login_throttle throttle;
  const peer_key guesser = ipv4_key("192.0.2.1");
  int64_t holds[12] = {};
  for (int i = 0; i < 12; ++i) holds[i] = throttle.answer(guesser, "alice", login_outcome::wrong_password, T0).hold_ms;
  // The address holds from the sixth failure on (1, 2, 4, 8, 10 s), the
  // account from the eleventh (1 s): the address's hold is the longer.
  const int64_t expected[12] = {0, 0, 0, 0, 0, 1000, 2000, 4000, 8000, 10000, 10000, 10000};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(holds[i], expected[i]) << "failure " << i;
  // The account's throttle began at the tenth failure, but the holds above hide it behind the
  // address's; this check shows that both were running.
  EXPECT_TRUE(throttle.account_is_throttled("alice", T0));
  EXPECT_FALSE(throttle.account_is_throttled("Alice", T0)) << "account names are exact";
}

// However many addresses fail, the table keeps its size, still throttles a
// new guesser, and gives up an idle entry, never a running throttle, even
// when the guesser fails less often than the passers.
TEST(AddressThrottle, FullTableNeverGivesUpARunningThrottleForAnIdleOne) {
  constexpr size_t SIZE = 64;
  login_throttle throttle(SIZE);
  const peer_key guesser = ipv4_key("198.51.100.1");
  // The guesser's last failure is older than those of the passers, so giving up the oldest entry
  // without regard to running throttles would push it out.
  for (int i = 0; i < 5; ++i) throttle.address_failure(guesser, T0, nullptr);
  for (int i = 0; i < 50 * static_cast<int>(SIZE); ++i) {
    // The clock moves 1 ms per hundred passers, 32 ms in all, so no entry ages out and room can
    // come only from giving entries up.
    throttle.address_failure(numbered_key(i), T0 + 1 + i / 100, nullptr);
    ASSERT_TRUE(throttle.address_is_throttled(guesser, T0 + 1 + i / 100)) << "pushed out by passer " << i;
    ASSERT_LE(throttle.address_entries(), SIZE);
  }
  const peer_key newcomer = ipv4_key("203.0.113.9");
  // The newcomer has to keep its entry in a full table through all five failures; if it were
  // dropped between them, the sixth would not be held.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.address_failure(newcomer, T0 + 1000, nullptr), 0);
  EXPECT_EQ(throttle.address_failure(newcomer, T0 + 1000, nullptr), 1000);
  EXPECT_TRUE(throttle.address_is_throttled(guesser, T0 + 1000));
  // Once every entry's throttle runs, the one that failed longest ago goes.
  for (int i = 0; i < static_cast<int>(SIZE); ++i) {
    // The offset keeps these 64 peers apart from passers 0 to 3199. Their throttles all start at
    // T0 + 2000, which leaves the guesser, whose last failure was at T0, as the one to go.
    for (int f = 0; f < 5; ++f) throttle.address_failure(numbered_key(100000 + i), T0 + 2000, nullptr);
  }
  EXPECT_FALSE(throttle.address_is_throttled(guesser, T0 + 2000));
  EXPECT_LE(throttle.address_entries(), SIZE);
}

TEST(AddressThrottle, HoldsAtLeast65536AddressesAndForgetsQuietOnes) {
  login_throttle throttle;
  const peer_key guesser = ipv4_key("198.51.100.1");
  for (int i = 0; i < 5; ++i) throttle.address_failure(guesser, T0, nullptr);
  // The guesser and 65535 passers fill 65536 places exactly, all at one instant, so nothing is
  // forgotten for its age.
  for (int i = 0; i < 65535; ++i) {
    throttle.address_failure(numbered_key(i), T0, nullptr);
    throttle.address_failure(numbered_key(i), T0, nullptr);
  }
  EXPECT_EQ(throttle.address_entries(), 65536u);
  // A passer's two failures were kept: three more start its throttle.
  for (int f = 0; f < 2; ++f) EXPECT_EQ(throttle.address_failure(numbered_key(7), T0, nullptr), 0);
  bool started = false;
  EXPECT_EQ(throttle.address_failure(numbered_key(7), T0, &started), 0);
  EXPECT_TRUE(started) << "the passer's earlier failures were kept";
  EXPECT_TRUE(throttle.address_is_throttled(guesser, T0));
  // A minute later nobody is remembered.
  EXPECT_FALSE(throttle.address_is_throttled(guesser, T0 + 60000));
  // The count takes no time argument; the later clock comes in through the query above, after
  // which quiet entries must be gone, not merely reported as not throttled.
  EXPECT_EQ(throttle.address_entries(), 0u);
}

TEST(AccountThrottle, TableIsBoundedLikeTheAddressTable) {
  constexpr size_t SIZE = 32;
  login_throttle throttle(SIZE);
  for (int i = 0; i < 10; ++i) throttle.answer(numbered_key(i), "alice", login_outcome::wrong_password, T0);
  ASSERT_TRUE(throttle.account_is_throttled("alice", T0));
  for (int i = 0; i < 40 * static_cast<int>(SIZE); ++i) {
    // Each of these 1280 accounts fails once and stays idle, so they may replace one another but
    // not alice, whose throttle is running.
    throttle.answer(numbered_key(i), "user" + std::to_string(i), login_outcome::wrong_password, T0 + 1);
    ASSERT_LE(throttle.account_entries(), SIZE);
  }
  EXPECT_TRUE(throttle.account_is_throttled("alice", T0 + 1));
}

// Many threads failing at once: every failure is counted once.
TEST(AccountThrottle, ThreadsShareOneCount) {
  login_throttle throttle;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. It gives each
    // thread its own thousand addresses: thread 3 uses 3000 to 3999. No lock is taken here, so
    // answer itself has to cope with concurrent calls.
    threads.emplace_back([&throttle, t] {
      for (int i = 0; i < 1000; ++i)
        throttle.answer(numbered_key(t * 1000 + i), "alice", login_outcome::wrong_password, T0 + i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(throttle.account_is_throttled("alice", T0 + 1000));
  // The 8000 addresses are distinct and fail once each, so an entry lost between threads would
  // show as a smaller count.
  EXPECT_EQ(throttle.address_entries(), 8000u);
}

// For IPv6 the first 56 bits count: the fourth group 0x02ff keeps its upper byte and becomes
// 0x0200, the same peer as 2001:db8:1:200::1, while 0x0300 is another.
TEST(PeerKeys, StandForAnAddressOrAnIpv6Site) {
  const struct {
    peer_key key;
    const char* text;
  } cases[] = {
      {ipv4_key("127.0.0.2"), "127.0.0.2"},
      {ipv6_key("::ffff:127.0.0.2"), "127.0.0.2"},
      {ipv6_key("2001:db8:1:2::5"), "2001:db8:1::/56"},
      {ipv6_key("2001:db8:1:2ff:aaaa:bbbb:cccc:dddd"), "2001:db8:1:200::/56"},
      {ipv6_key("2001:db8:1:200::1"), "2001:db8:1:200::/56"},
      {ipv6_key("2001:db8:1:300::5"), "2001:db8:1:300::/56"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_key_text(c.key), c.text) << c.text;
  EXPECT_EQ(cases[0].key, cases[1].key) << "a mapped IPv4 peer is the same peer";
  EXPECT_EQ(cases[3].key, cases[4].key) << "one /56 is one peer";
  EXPECT_NE(cases[2].key, cases[3].key);
  EXPECT_NE(cases[4].key, cases[5].key);
  EXPECT_NE(cases[0].key, ipv4_key("127.0.0.1"));
  // A null address is allowed and gives the value-initialised key.
  EXPECT_EQ(peer_key_of(nullptr), peer_key {});
}

}  // namespace
