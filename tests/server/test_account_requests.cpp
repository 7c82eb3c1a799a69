// LOGIN and REGISTER decisions on a real chat.db: the order of the rules,
// the registration limit and the throttle's view of each outcome.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "auth/account_requests.h"
#include "scratch_dir.h"

namespace {

constexpr int64_t T0 = 9000000;  // any start; the clock is the test's own
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Shares its first 63 characters with DIGEST, so a check that ignored the 64th would take the two
// for the same password.
const std::string OTHER_DIGEST = DIGEST.substr(0, 63) + "9";

// Builds the key from a socket address filled in by hand, so a test can play many peers without a
// connection. text must be a dotted IPv4 address.
peer_key ipv4_key(const std::string& text) {
  sockaddr_in address {};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, text.c_str(), &address.sin_addr);
  return peer_key_of(reinterpret_cast<const sockaddr*>(&address));
}

class AccountRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch directory has to be entered first, because the store opens chat.db relative to
    // the working directory.
    ASSERT_TRUE(cwd_.entered());
    ASSERT_TRUE(accounts_open(nullptr));
  }
  void TearDown() override { accounts_close(); }

  // Registers with fixed rules: "admin" is the one reserved name and an address gets three
  // registrations. Calls share limiter_ and by default the same instant, so earlier calls in a
  // test affect later ones.
  register_outcome enrol(const std::string& name, const std::string& password, const peer_key& from,
                         int64_t at_ms = T0) {
    return register_check(limiter_, from, name, password, {"admin"}, 3, at_ms).outcome;
  }

  ScratchDir dir_{"chat-requests"};
  // Declared after dir_, whose path it needs. Destruction runs in reverse, so the old working
  // directory is restored before the scratch directory goes.
  WorkingDirectory cwd_{dir_.path()};
  registration_limiter limiter_;
  login_throttle throttle_;
};

TEST_F(AccountRequests, RegisterAppliesItsRulesInOrder) {
  const peer_key home = ipv4_key("192.0.2.1");
  // The rows build on each other and must keep their order. ALICE is taken because alice was
  // registered just above, and alice, bob and carol use up the three registrations that make dave
  // too many. The last row shows that the format is judged before the limit.
  const struct {
    const char* name;
    std::string password;
    register_outcome expected;
  } cases[] = {
      {"ab", DIGEST, register_outcome::invalid_format},
      {"bad:name", DIGEST, register_outcome::invalid_format},
      {"alice", "x", register_outcome::invalid_format},
      {"alice", DIGEST.substr(0, 63), register_outcome::invalid_format},
      {"alice", DIGEST + "0", register_outcome::invalid_format},
      {"alice", DIGEST, register_outcome::registered},
      {"ALICE", DIGEST, register_outcome::name_taken},
      {"Adm1n", DIGEST, register_outcome::name_taken},
      {"bob", DIGEST, register_outcome::registered},
      {"carol", DIGEST, register_outcome::registered},
      // Three an hour from one address; refusals did not count.
      {"dave", DIGEST, register_outcome::too_many},
      {"ab", DIGEST, register_outcome::invalid_format},
  };
  for (const auto& c : cases) EXPECT_EQ(enrol(c.name, c.password, home), c.expected) << c.name << " / " << c.password;
  // Being refused for the limit left no account behind, so the name dave is still free here.
  EXPECT_EQ(enrol("dave", DIGEST, ipv4_key("192.0.2.2")), register_outcome::registered) << "another address";
  // 3600000 ms is one hour: registrations made at T0 no longer count at exactly T0 + 3600000.
  EXPECT_EQ(enrol("erin", DIGEST, home, T0 + 3600000), register_outcome::registered) << "an hour later";
  EXPECT_EQ(accounts_authenticate("alice", DIGEST, nullptr, nullptr), account_result::ok);
}

TEST_F(AccountRequests, LoginOutcomesReachTheThrottle) {
  ASSERT_EQ(enrol("alice", DIGEST, ipv4_key("192.0.2.1")), register_outcome::registered);
  // Ten wrong passwords from ten addresses start the account's throttle...
  for (int i = 0; i < 10; ++i) {
    const login_decision d = login_check(throttle_, ipv4_key("10.0.0." + std::to_string(i)), "alice", OTHER_DIGEST, T0);
    EXPECT_EQ(d.result, account_result::bad_credentials) << i;
    EXPECT_EQ(d.verdict.account_started, i == 9) << i;
    EXPECT_EQ(d.verdict.hold_ms, 0) << i;
  }
  // ... which holds the right password too.
  const login_decision right = login_check(throttle_, ipv4_key("192.0.2.9"), "alice", DIGEST, T0 + 1);
  EXPECT_EQ(right.result, account_result::ok);
  // The hold comes beside the result and does not replace it: the password was checked and found
  // right.
  EXPECT_EQ(right.verdict.hold_ms, 1000);

  // Unknown names count for the address alone.
  const peer_key guesser = ipv4_key("198.51.100.1");
  for (int i = 0; i < 5; ++i) {
    const login_decision d = login_check(throttle_, guesser, "nobody" + std::to_string(i), DIGEST, T0);
    EXPECT_EQ(d.result, account_result::bad_credentials);
    EXPECT_EQ(d.verdict.address_started, i == 4) << i;
  }
  EXPECT_FALSE(throttle_.account_is_throttled("nobody0", T0));
}

TEST_F(AccountRequests, StoreErrorsCountAsNoFailure) {
  ASSERT_EQ(enrol("alice", DIGEST, ipv4_key("192.0.2.1")), register_outcome::registered);
  accounts_close();
  const peer_key home = ipv4_key("192.0.2.1");
  // Twelve tries exceed both thresholds seen above, five for an address and ten for an account, so
  // counted failures would show up in either check below.
  for (int i = 0; i < 12; ++i) {
    const login_decision d = login_check(throttle_, home, "alice", OTHER_DIGEST, T0);
    EXPECT_EQ(d.result, account_result::store_error);
    EXPECT_EQ(d.store_reason, "the database is not open");
    EXPECT_EQ(d.verdict.hold_ms, 0);
  }
  EXPECT_FALSE(throttle_.address_is_throttled(home, T0));
  EXPECT_FALSE(throttle_.account_is_throttled("alice", T0));
  // With no reserved names and a limit of 5 against one counted registration, no earlier rule
  // refuses bob and the request reaches the closed store.
  const register_decision r = register_check(limiter_, home, "bob", DIGEST, {}, 5, T0);
  EXPECT_EQ(r.outcome, register_outcome::store_error);
  EXPECT_EQ(r.store_reason, "the database is not open");
  EXPECT_EQ(limiter_.counted(home, T0), 1) << "only alice's registration counts";
}

}  // namespace
