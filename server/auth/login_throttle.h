// The failed-login throttle, per peer address and per account: how long the
// answer to a LOGIN is held back. Bookkeeping on a monotonic clock in
// milliseconds that the caller passes in; every member function takes the
// object's own mutex, so any thread may call it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "auth/throttle_table.h"
#include "limits/peer_key.h"

// An address: 5 failures within a minute start it; then each failure's
// answer is held 1 s, doubling up to 10 s; a minute without a failure ends it.
constexpr throttle_rule ADDRESS_THROTTLE_RULE = {5, 60000, 1000, 10000};
// An account: 10 failures within 10 minutes, from any addresses, start it;
// then every LOGIN answer for it, right or wrong, is held 1 s, doubling up to
// 30 s; 10 minutes without a failure end it.
constexpr throttle_rule ACCOUNT_THROTTLE_RULE = {10, 600000, 1000, 30000};
constexpr size_t THROTTLE_TABLE_SIZE = 65536;  // addresses, and accounts, remembered at once

// What the account store made of a LOGIN.
enum class login_outcome {
  success,         // right password
  wrong_password,  // an existing account, wrong password
  unknown_name,    // no such account: counts for the address only
  store_error,     // the check could not be made: counts for nobody
};

// What to do with the answer of one LOGIN.
struct login_verdict {
  int64_t hold_ms = 0;           // send the answer this long from now
  bool address_started = false;  // this failure started the address's throttle: one WARN
  bool account_started = false;  // this failure started the account's throttle: one WARN
};

class login_throttle {
 public:
  // Each table keeps at most table_size keys. A new key takes the place of
  // the idle key that failed longest ago; a key whose throttle runs is given
  // up only when every key's throttle runs.
  explicit login_throttle(size_t table_size = THROTTLE_TABLE_SIZE);
  login_throttle(const login_throttle&) = delete;
  login_throttle& operator=(const login_throttle&) = delete;

  // Records the outcome of a LOGIN for account from address at now_ms and
  // returns how long its answer is held. While the account's throttle runs,
  // every answer for it is held, whatever the outcome, and each such answer
  // doubles the next hold. A wrong password counts against the account and
  // the address and is held by the address's throttle too (the longer hold
  // wins); an unknown name counts against the address alone; a success or
  // a store error counts for nobody and the address does not hold it.
  login_verdict answer(const peer_key& address, const std::string& account, login_outcome outcome,
                       int64_t now_ms);

  // Records a failure of address alone (the rule of the address table) and
  // returns the hold of its answer; *started (may be null) tells whether it
  // started the address's throttle.
  int64_t address_failure(const peer_key& address, int64_t now_ms, bool* started);

  // True while the address's throttle runs at now_ms.
  bool address_is_throttled(const peer_key& address, int64_t now_ms);

  // True while the account's throttle runs at now_ms.
  bool account_is_throttled(const std::string& account, int64_t now_ms);

  size_t address_entries();  // keys the address table holds now
  size_t account_entries();  // keys the account table holds now

 private:
  std::mutex mutex_;  // guards both tables
  throttle_table<peer_key, peer_key_hash> addresses_;
  throttle_table<std::string, std::hash<std::string>> accounts_;
};
