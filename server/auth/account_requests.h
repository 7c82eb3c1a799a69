// What a LOGIN or a REGISTER comes to, decided off the event loops: the
// rules in their order, the account store, the throttle and the
// registration limit together. Each function is one job for the auth pool:
// it may take tens of milliseconds (a crypt, an fsync, a busy time-out) and
// must never run on a loop. Thread-safe: the objects passed in guard
// themselves. Logs nothing: the caller logs from what it gets back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/login_throttle.h"
#include "limits/peer_key.h"
#include "limits/registration_limits.h"
#include "store/accounts.h"

// What became of a LOGIN.
struct login_decision {
  account_result result = account_result::store_error;  // ok: admit (session limits permitting)
  login_verdict verdict;        // the hold of the answer and the WARNs to log
  std::string store_reason;     // SQLite's reason, for the ERROR line of a store_error
};

// Checks name and password (the password word as sent, at most 64
// characters; the caller refuses longer ones with the format reply) and
// records the outcome with the throttle for address at now_ms. A store
// error is answered "Login failed. Please try again later.\n" and counts
// as no failure; bad_credentials is the usual failure reply.
login_decision login_check(login_throttle& throttle, const peer_key& address, const std::string& name,
                           const std::string& password, int64_t now_ms);

enum class register_outcome {
  registered,      // "Registration successful. Please login.\n"
  invalid_format,  // the name rule or the digest rule failed: the format reply
  too_many,        // the address's registrations of the last hour are used up
  name_taken,      // "Registration failed. Username may already exist.\n"
  store_error,     // "Registration failed. Please try again later.\n"
};

struct register_decision {
  register_outcome outcome = register_outcome::store_error;
  std::string store_reason;  // SQLite's reason, for the ERROR line of a store_error
};

// Applies, in this order: the user name rule and the digest rule (64
// hexadecimal characters) for the format reply; then per_hour successful
// registrations per address in the last hour (registrations_per_hour);
// then the store, with the reserved names (reserved_names). Only a
// registration that is stored counts against the hour.
register_decision register_check(registration_limiter& limiter, const peer_key& address, const std::string& name,
                                 const std::string& password, const std::vector<std::string>& reserved,
                                 int per_hour, int64_t now_ms);
