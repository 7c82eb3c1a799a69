// The line rate windows of accounts and addresses, and their expiry: a
// window is forgotten once it is over, so memory holds only the keys that
// sent a line in the last window.
#include "limits/rate_limits.h"

#include <algorithm>

rate_limiter::rate_limiter(int per_account, int per_address)
    : per_account_(std::max(per_account, 1)), per_address_(std::max(per_address, 1)) {}

template <typename Key, typename Hash>
void rate_limiter::expire(window_table<Key, Hash>& table, int64_t now_ms) {
  while (!table.openings.empty() && now_ms - table.openings.front().first >= RATE_WINDOW_MS) {
    const auto found = table.windows.find(table.openings.front().second);
    // A key whose later window opened since is left alone.
    if (found != table.windows.end() && found->second.start_ms == table.openings.front().first)
      table.windows.erase(found);
    table.openings.pop_front();
  }
}

template <typename Key, typename Hash>
rate_limiter::window& rate_limiter::window_at(window_table<Key, Hash>& table, const Key& key, int64_t now_ms) {
  expire(table, now_ms);
  const auto [at, fresh] = table.windows.try_emplace(key);
  if (fresh) {
    // Expired windows are gone: a new one starts with this line.
    at->second.start_ms = now_ms;
    table.openings.emplace_back(now_ms, key);
  }
  return at->second;
}

rate_verdict rate_limiter::take(const std::string& account, const peer_key& address, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  latest_ms_ = std::max(latest_ms_, now_ms);
  window& by_account = window_at(accounts_, account, latest_ms_);
  window& by_address = window_at(addresses_, address, latest_ms_);
  rate_verdict verdict;
  window* full = nullptr;
  if (by_account.count >= per_account_) {
    full = &by_account;
    verdict.refused_by = rate_refusal::account;
  } else if (by_address.count >= per_address_) {
    full = &by_address;
    verdict.refused_by = rate_refusal::address;
  }
  if (full) {
    verdict.first_refusal = !full->refused;
    full->refused = true;
    return verdict;
  }
  ++by_account.count;
  ++by_address.count;
  verdict.allowed = true;
  verdict.account_window_ms = by_account.start_ms;
  verdict.address_window_ms = by_address.start_ms;
  return verdict;
}

void rate_limiter::give_back(const std::string& account, const peer_key& address, const rate_verdict& verdict) {
  if (!verdict.allowed) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A window emptied this way keeps its start: it still ends on time.
  const auto by_account = accounts_.windows.find(account);
  if (by_account != accounts_.windows.end() && by_account->second.start_ms == verdict.account_window_ms &&
      by_account->second.count > 0)
    --by_account->second.count;
  const auto by_address = addresses_.windows.find(address);
  if (by_address != addresses_.windows.end() && by_address->second.start_ms == verdict.address_window_ms &&
      by_address->second.count > 0)
    --by_address->second.count;
}

size_t rate_limiter::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_.windows.size() + addresses_.windows.size();
}
