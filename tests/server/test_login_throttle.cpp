// Unit tables of the failed-login throttle on a clock the test sets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auth/login_throttle.h"

namespace {

constexpr int64_t T0 = 5000000;  // any start; the clock is the test's own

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

std::string key_text(const peer_key& key) {
  char text[64];
  peer_key_format(&key, text, sizeof text);
  return text;
}

enum step_kind { FAIL, CHECK };

struct step {
  step_kind kind;
  int64_t at_ms;   // after T0
  int64_t expect;  // FAIL: the delay; CHECK: 1 while throttled
  int started;     // FAIL: whether this failure switched the throttle on
};

struct scenario {
  const char* name;
  std::vector<step> steps;
};

class LoginThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override { throttle_clear(); }
  void TearDown() override { throttle_clear(); }
};

TEST_F(LoginThrottleTest, DelaysFollowTheClock) {
  const scenario scenarios[] = {
      {"five failures within a minute start it; delays double up to ten seconds",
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
      {"a failure within each minute keeps it going at the longest delay",
       {{FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 0}, {FAIL, 0, 0, 1},
        {FAIL, 59000, 1000, 0}, {FAIL, 118000, 2000, 0}, {FAIL, 177000, 4000, 0},
        {FAIL, 236000, 8000, 0}, {FAIL, 295000, 10000, 0}, {CHECK, 354999, 1, 0},
        {FAIL, 354999, 10000, 0}}},
  };
  const peer_key key = ipv4_key("192.0.2.7");
  for (const scenario& s : scenarios) {
    throttle_clear();
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const step& st = s.steps[i];
      if (st.kind == CHECK) {
        EXPECT_EQ(throttle_is_active(&key, T0 + st.at_ms), st.expect)
            << s.name << ", step " << i << " (check at " << st.at_ms << " ms)";
        continue;
      }
      int started = -1;
      EXPECT_EQ(throttle_record_failure(&key, T0 + st.at_ms, &started), st.expect)
          << s.name << ", step " << i << " (failure at " << st.at_ms << " ms)";
      EXPECT_EQ(started, st.started) << s.name << ", step " << i;
    }
  }
}

TEST_F(LoginThrottleTest, EachAddressHasItsOwnCount) {
  const peer_key guesser = ipv4_key("127.0.0.1");
  const peer_key other = ipv4_key("127.0.0.2");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle_record_failure(&guesser, T0, nullptr), 0);
  EXPECT_EQ(throttle_record_failure(&guesser, T0, nullptr), 1000);
  EXPECT_FALSE(throttle_is_active(&other, T0));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(throttle_record_failure(&other, T0, nullptr), 0) << i;
  EXPECT_EQ(throttle_record_failure(&guesser, T0, nullptr), 2000);
}

// However many addresses fail, the table keeps its size, still throttles a
// new guesser, and gives up the entry that failed longest ago, never the
// guesser that keeps failing.
TEST_F(LoginThrottleTest, FullTableNeitherGrowsNorLetsAGuesserThrough) {
  const peer_key guesser = ipv4_key("198.51.100.1");
  for (int i = 0; i < 5; ++i) throttle_record_failure(&guesser, T0, nullptr);
  for (int i = 0; i < 3 * THROTTLE_TABLE_SIZE; ++i) {
    peer_key passer = ipv4_key("10.0.0.0");
    passer.bytes[14] = static_cast<unsigned char>(i >> 8);
    passer.bytes[15] = static_cast<unsigned char>(i);
    throttle_record_failure(&passer, T0 + 1 + i, nullptr);
    // The guesser fails as often as a whole table of passers.
    if (i % (THROTTLE_TABLE_SIZE / 2) == 0) throttle_record_failure(&guesser, T0 + 1 + i, nullptr);
    ASSERT_TRUE(throttle_is_active(&guesser, T0 + 1 + i)) << "pushed out by passer " << i;
  }
  const peer_key newcomer = ipv4_key("203.0.113.9");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle_record_failure(&newcomer, T0 + 9000, nullptr), 0);
  EXPECT_EQ(throttle_record_failure(&newcomer, T0 + 9000, nullptr), 1000);
  EXPECT_TRUE(throttle_is_active(&guesser, T0 + 9000));
}

TEST_F(LoginThrottleTest, KeysStandForAnAddressOrAnIpv6Site) {
  struct {
    peer_key key;
    const char* text;
  } cases[] = {
      {ipv4_key("127.0.0.2"), "127.0.0.2"},
      {ipv6_key("::ffff:127.0.0.2"), "127.0.0.2"},
      {ipv6_key("2001:db8:1:2::5"), "2001:db8:1:2::/64"},
      {ipv6_key("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64"},
      {ipv6_key("2001:db8:1:3::5"), "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_text(c.key), c.text) << c.text;
  auto same = [](const peer_key& a, const peer_key& b) {
    return std::string(a.bytes, a.bytes + 16) == std::string(b.bytes, b.bytes + 16);
  };
  EXPECT_TRUE(same(cases[0].key, cases[1].key)) << "a mapped IPv4 peer is the same peer";
  EXPECT_TRUE(same(cases[2].key, cases[3].key)) << "one IPv6 site is one peer";
  EXPECT_FALSE(same(cases[2].key, cases[4].key));
  EXPECT_FALSE(same(cases[0].key, ipv4_key("127.0.0.1")));
}

}  // namespace
