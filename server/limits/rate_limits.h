// Line rate windows kept across sessions: one per account (all its sessions
// together) and one per peer address, so that a reconnect gets no fresh
// window. Every member function takes the object's own mutex, so any thread
// may call it. Times are a monotonic clock in milliseconds, passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "limits/peer_key.h"

constexpr int ACCOUNT_LINES_PER_WINDOW = 60;  // counted lines of one account per window
constexpr int64_t RATE_WINDOW_MS = 60000;     // a window lasts this long from its first line

enum class rate_refusal { none, account, address };

// The answer for one line.
struct rate_verdict {
  bool allowed = false;                        // counted in both windows
  rate_refusal refused_by = rate_refusal::none;  // the full window, when refused
  bool first_refusal = false;                  // that window's first refusal: its one WARN
  int64_t account_window_ms = 0;               // the windows the line was counted in,
  int64_t address_window_ms = 0;               // for give_back
};

class rate_limiter {
 public:
  // per_account lines per window for an account, per_address for an address
  // (lines_per_minute_per_address); each at least 1.
  rate_limiter(int per_account, int per_address);
  rate_limiter(const rate_limiter&) = delete;
  rate_limiter& operator=(const rate_limiter&) = delete;

  // Counts a line of account from address at now_ms when both windows have
  // room; otherwise refuses it and counts it nowhere (the account's window
  // is looked at first). A window that is over (RATE_WINDOW_MS after its
  // first line) is replaced by one that starts with this line.
  rate_verdict take(const std::string& account, const peer_key& address, int64_t now_ms);

  // Uncounts a line that take allowed and that then was not sent after all
  // (a banned word, say), in each window that is still the one it was
  // counted in.
  void give_back(const std::string& account, const peer_key& address, const rate_verdict& verdict);

  size_t entries();  // windows held now (accounts and addresses together)

 private:
  struct window {
    int64_t start_ms = 0;     // time of its first line
    int count = 0;            // lines counted in it
    bool refused = false;     // it has refused a line: its WARN is logged
  };
  template <typename Key, typename Hash>
  struct window_table {
    std::unordered_map<Key, window, Hash> windows;
    std::deque<std::pair<int64_t, Key>> openings;  // (start, key) of each window opened, oldest first
  };

  template <typename Key, typename Hash>
  window& window_at(window_table<Key, Hash>& table, const Key& key, int64_t now_ms);
  template <typename Key, typename Hash>
  void expire(window_table<Key, Hash>& table, int64_t now_ms);

  std::mutex mutex_;  // guards everything below
  int per_account_;
  int per_address_;
  int64_t latest_ms_ = INT64_MIN;  // the latest time passed in, so that windows open in order
  window_table<std::string, std::hash<std::string>> accounts_;
  window_table<peer_key, peer_key_hash> addresses_;
};
