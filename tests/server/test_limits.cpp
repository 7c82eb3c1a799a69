// Unit tables of the bookkeeping behind the abuse limits: line rate windows
// per account and per address, pending handshakes and sessions per address,
// registrations per address and hour, and rooms per user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "limits/address_limits.h"
#include "limits/peer_key.h"
#include "limits/rate_limits.h"
#include "limits/registration_limits.h"
#include "limits/room_quota.h"

namespace {

constexpr int64_t T0 = 7000000;  // any start; the clock is the test's own

// The address travels as a generic sockaddr, so the family field is what tells the two kinds apart
// and must be set. The result of inet_pton is not checked: text has to be a well-formed dotted
// address.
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

// The tables below hold pointers to these two, so they live at namespace scope and outlast every
// test.
const peer_key HOME = ipv4_key("192.0.2.1");
const peer_key AWAY = ipv4_key("192.0.2.2");

// One line and what the limiter should make of it.
struct line {
  const char* account;
  const peer_key* address;
  int64_t at_ms;  // after T0
  // At least 1: with 0 the verdict checked after the loop would not come from the limiter.
  int repeat;     // sent this many times
  bool allowed;
  rate_refusal refused_by;
  bool first_refusal;  // of the last one sent
};

TEST(RateWindows, CountPerAccountAndPerAddressAcrossSessions) {
  const struct {
    const char* name;
    int per_address;
    std::vector<line> lines;
  } scenarios[] = {
      {"60 lines a window per account, from any address; the next window starts with its first line",
       240,
       {{"alice", &HOME, 0, 30, true, rate_refusal::none, false},
        {"alice", &AWAY, 1000, 30, true, rate_refusal::none, false},
        {"alice", &HOME, 2000, 1, false, rate_refusal::account, true},
        {"alice", &AWAY, 59999, 5, false, rate_refusal::account, false},
        {"bob", &HOME, 59999, 1, true, rate_refusal::none, false},
        {"alice", &HOME, 60000, 60, true, rate_refusal::none, false},
        {"alice", &HOME, 60001, 1, false, rate_refusal::account, true}}},
      {"the address window counts every account from it; a full account is named first",
       100,
       {{"alice", &HOME, 0, 60, true, rate_refusal::none, false},
        {"bob", &HOME, 1, 40, true, rate_refusal::none, false},
        {"carol", &HOME, 2, 1, false, rate_refusal::address, true},
        {"carol", &HOME, 3, 1, false, rate_refusal::address, false},
        {"carol", &AWAY, 4, 1, true, rate_refusal::none, false},
        {"alice", &HOME, 5, 1, false, rate_refusal::account, true},
        {"bob", &HOME, 60001, 1, true, rate_refusal::none, false}}},
  };
  for (const auto& s : scenarios) {
    // A fresh limiter for each scenario, since all of them start again at T0 with the same
    // accounts and addresses.
    rate_limiter limiter(ACCOUNT_LINES_PER_WINDOW, s.per_address);
    for (size_t i = 0; i < s.lines.size(); ++i) {
      const line& l = s.lines[i];
      rate_verdict verdict;
      for (int r = 0; r < l.repeat; ++r) {
        verdict = limiter.take(l.account, *l.address, T0 + l.at_ms);
        ASSERT_EQ(verdict.allowed, l.allowed) << s.name << ", line " << i << " repeat " << r;
      }
      // Only the last repeat is checked here, so a row that expects first_refusal to be true has
      // to send a single line.
      EXPECT_EQ(verdict.refused_by, l.refused_by) << s.name << ", line " << i;
      EXPECT_EQ(verdict.first_refusal, l.first_refusal) << s.name << ", line " << i;
    }
  }
}

// With an account limit of 2 the address limit of 100 never comes into play. Giving back one of
// two lines makes room for exactly one more, at T0 + 10, and the next is refused again.
TEST(RateWindows, AGivenBackLineFreesItsPlaceInTheSameWindowOnly) {
  rate_limiter limiter(2, 100);
  const rate_verdict first = limiter.take("alice", HOME, T0);
  ASSERT_TRUE(limiter.take("alice", HOME, T0).allowed);
  EXPECT_FALSE(limiter.take("alice", HOME, T0).allowed);
  limiter.give_back("alice", HOME, first);
  const rate_verdict again = limiter.take("alice", HOME, T0 + 10);
  EXPECT_TRUE(again.allowed);
  EXPECT_FALSE(limiter.take("alice", HOME, T0 + 20).allowed);
  // In a later window an old line's place is not given back twice.
  ASSERT_TRUE(limiter.take("alice", HOME, T0 + 60000).allowed);
  ASSERT_TRUE(limiter.take("alice", HOME, T0 + 60000).allowed);
  // give_back gets no time, so the verdict alone ties the line to its window. This one is from the
  // window before: if it were credited to the current one, the count would fall from 2 to 1 and
  // the next take would pass.
  limiter.give_back("alice", HOME, again);
  EXPECT_FALSE(limiter.take("alice", HOME, T0 + 60001).allowed);
}

TEST(RateWindows, OverWindowsAreForgotten) {
  rate_limiter limiter(ACCOUNT_LINES_PER_WINDOW, 240);
  // All lines share one address, so 1000 account windows and 1 address window make 1001. Lines
  // past the address limit of 240 are refused, yet their accounts are held as well.
  for (int i = 0; i < 1000; ++i) {
    limiter.take("user" + std::to_string(i), ipv4_key("10.0.0.1"), T0 + i);
  }
  EXPECT_EQ(limiter.entries(), 1001u);
  // The youngest account window opened at T0 + 999 and is exactly 60000 ms old here, so it goes
  // too. What stays is the window of "last" and that of HOME.
  limiter.take("last", HOME, T0 + 60000 + 999);
  EXPECT_EQ(limiter.entries(), 2u) << "only the windows opened in the last minute are held";
}

// 800 takes at the same instant compete for one account window, with the address limit out of
// reach. However the threads interleave, the allowed lines must add up to the limit, and exactly
// one refusal may be marked as the first.
TEST(RateWindows, ThreadsTakeFromOneWindow) {
  rate_limiter limiter(ACCOUNT_LINES_PER_WINDOW, 100000);
  std::atomic<int> allowed {0};
  std::atomic<int> warnings {0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const rate_verdict v = limiter.take("alice", HOME, T0);
        allowed += v.allowed;
        warnings += v.first_refusal;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allowed.load(), ACCOUNT_LINES_PER_WINDOW);
  EXPECT_EQ(warnings.load(), 1);
}

TEST(AddressLimits, PendingAndSessionsAreCountedPerAddressAndForgottenAtZero) {
  address_limits limits;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limits.pending_acquire(HOME, 10)) << i;
  EXPECT_FALSE(limits.pending_acquire(HOME, 10));
  EXPECT_EQ(limits.pending(HOME), 10) << "a refused one is not counted";
  EXPECT_TRUE(limits.pending_acquire(AWAY, 10)) << "another address is not affected";
  EXPECT_TRUE(limits.session_acquire(HOME, 1)) << "sessions have their own count";
  EXPECT_FALSE(limits.session_acquire(HOME, 1));
  limits.pending_release(HOME);
  EXPECT_TRUE(limits.pending_acquire(HOME, 10));
  // HOME is back at 10 after the release and the new acquire above, so these ten bring it to zero.
  for (int i = 0; i < 10; ++i) limits.pending_release(HOME);
  limits.pending_release(HOME);  // one too many changes nothing
  limits.session_release(HOME);
  limits.pending_release(AWAY);
  EXPECT_EQ(limits.entries(), 0u);
  EXPECT_FALSE(limits.session_acquire(AWAY, 0)) << "a refusal leaves no entry behind";
  EXPECT_EQ(limits.entries(), 0u);
}

// A /56 covers the first three groups and the upper half of the fourth. Groups 1, ff and 2 all
// have 00 there and share one count, so the third is refused at a limit of 2; 100 has 01 and
// counts separately.
TEST(AddressLimits, AnIpv6SiteIsOneAddress) {
  address_limits limits;
  ASSERT_TRUE(limits.session_acquire(ipv6_key("2001:db8:0:1::1"), 2));
  ASSERT_TRUE(limits.session_acquire(ipv6_key("2001:db8:0:ff:1:2:3:4"), 2));
  EXPECT_FALSE(limits.session_acquire(ipv6_key("2001:db8:0:2::9"), 2));
  EXPECT_TRUE(limits.session_acquire(ipv6_key("2001:db8:0:100::1"), 2)) << "the next /56";
}

TEST(AddressLimits, TicketsGiveTheirCountBack) {
  address_limits limits;
  {
    address_ticket first(&limits, HOME, address_ticket::pending, 2);
    address_ticket second(&limits, HOME, address_ticket::pending, 2);
    // The limit of 2 is used up, so this ticket is built without a count; callers learn that from
    // holds().
    address_ticket third(&limits, HOME, address_ticket::pending, 2);
    EXPECT_TRUE(first.holds());
    EXPECT_TRUE(second.holds());
    EXPECT_FALSE(third.holds());
    // A move hands the count over without changing it: first is left empty and the total stays at
    // 2.
    address_ticket moved = std::move(first);
    EXPECT_FALSE(first.holds());
    EXPECT_EQ(limits.pending(HOME), 2);
    second = std::move(moved);  // second's own count goes back
    EXPECT_EQ(limits.pending(HOME), 1);
    address_ticket session(&limits, HOME, address_ticket::session, 5);
    EXPECT_EQ(limits.sessions(HOME), 1);
    session.reset();
    EXPECT_EQ(limits.sessions(HOME), 0);
  }
  EXPECT_EQ(limits.entries(), 0u);
}

// A reservation is open until commit turns it into a dated success or cancel drops it, and both
// kinds count towards the limit. Here three are open, one is cancelled and two are committed,
// which leaves room for one more at T0 + 30.
TEST(RegistrationLimits, SuccessesOfTheLastHourCount) {
  registration_limiter limiter;
  constexpr int LIMIT = 3;
  ASSERT_TRUE(limiter.reserve(HOME, LIMIT, T0));
  ASSERT_TRUE(limiter.reserve(HOME, LIMIT, T0));
  ASSERT_TRUE(limiter.reserve(HOME, LIMIT, T0));
  EXPECT_FALSE(limiter.reserve(HOME, LIMIT, T0)) << "open reservations count, so that racing REGISTERs cannot pass";
  limiter.cancel(HOME);  // a refused registration does not count
  limiter.commit(HOME, T0 + 10);
  limiter.commit(HOME, T0 + 20);
  ASSERT_TRUE(limiter.reserve(HOME, LIMIT, T0 + 30));
  limiter.commit(HOME, T0 + 30);
  // The success of T0 + 10 is 3599999 ms old here and still counts; one millisecond later it no
  // longer does. Then the two of T0 + 20 and T0 + 30 plus the new reservation make 3 again.
  EXPECT_FALSE(limiter.reserve(HOME, LIMIT, T0 + 3600009));
  EXPECT_TRUE(limiter.reserve(AWAY, LIMIT, T0 + 3600009)) << "another address is not affected";
  limiter.cancel(AWAY);
  EXPECT_TRUE(limiter.reserve(HOME, LIMIT, T0 + 3600010)) << "the first success is an hour old";
  EXPECT_FALSE(limiter.reserve(HOME, LIMIT, T0 + 3600010));
  limiter.cancel(HOME);
  // At this time the youngest success, of T0 + 30, is exactly an hour old, so nothing is left to
  // count.
  EXPECT_EQ(limiter.counted(HOME, T0 + 3600030), 0);
  EXPECT_EQ(limiter.entries(), 0u);
}

TEST(RoomQuota, CountsExistingRoomsPerUserAndAdministratorsHaveNoLimit) {
  room_quota quota;
  ASSERT_TRUE(quota.acquire("alice", 2, false));
  ASSERT_TRUE(quota.acquire("alice", 2, false));
  EXPECT_FALSE(quota.acquire("alice", 2, false));
  EXPECT_TRUE(quota.acquire("Alice", 2, false)) << "user names are exact";
  // The last argument lifts the limit of 2 but not the counting: root reaches 10, and needs ten
  // releases below before its entry goes.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(quota.acquire("root", 2, true)) << i;
  EXPECT_EQ(quota.count("root"), 10);
  quota.release("alice");
  EXPECT_TRUE(quota.acquire("alice", 2, false)) << "a room that went away frees its place";
  quota.release("alice");
  quota.release("alice");
  quota.release("alice");  // one too many changes nothing
  quota.release("Alice");
  for (int i = 0; i < 10; ++i) quota.release("root");
  EXPECT_EQ(quota.entries(), 0u);
}

}  // namespace
