// LOGIN and REGISTER as jobs of the auth pool: the order of the rules and
// the bookkeeping around each call of the account store.
#include "auth/account_requests.h"

#include "common/names.h"

namespace {

// Only bad_credentials consults known: a wrong password counts against both account and address in
// the throttle, an unknown name against the address alone. A name_taken result falls through to
// store_error, which the throttle counts as no failure.
login_outcome outcome_of(account_result result, bool known) {
  switch (result) {
    case account_result::ok: return login_outcome::success;
    case account_result::bad_credentials: return known ? login_outcome::wrong_password : login_outcome::unknown_name;
    case account_result::name_taken:
    case account_result::store_error: break;
  }
  return login_outcome::store_error;
}

}  // namespace

login_decision login_check(login_throttle& throttle, const peer_key& address, const std::string& name,
                           const std::string& password, int64_t now_ms) {
  login_decision decision;
  bool known = false;
  decision.result = accounts_authenticate(name, password, &known, &decision.store_reason);
  // Runs after the store call because that call fills known; a successful login still passes
  // through here, since an account already throttled delays even a correct password's answer.
  decision.verdict = throttle.answer(address, name, outcome_of(decision.result, known), now_ms);
  return decision;
}

register_decision register_check(registration_limiter& limiter, const peer_key& address, const std::string& name,
                                 const std::string& password, const std::vector<std::string>& reserved,
                                 int per_hour, int64_t now_ms) {
  register_decision decision;
  if (!user_name_is_valid(name) || !password_is_digest(password)) {
    decision.outcome = register_outcome::invalid_format;
    return decision;
  }
  // Every successful reserve must be paired with one commit or cancel below; the format check
  // comes first so that a malformed request takes no reservation.
  if (!limiter.reserve(address, per_hour, now_ms)) {
    decision.outcome = register_outcome::too_many;
    return decision;
  }
  const account_result result = accounts_register(name, password, reserved, &decision.store_reason);
  if (result == account_result::ok) {
    limiter.commit(address, now_ms);
    decision.outcome = register_outcome::registered;
    return decision;
  }
  limiter.cancel(address);
  // Any result other than ok or name_taken, even bad_credentials, is reported as store_error.
  decision.outcome = result == account_result::name_taken ? register_outcome::name_taken : register_outcome::store_error;
  return decision;
}
