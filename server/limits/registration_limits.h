// Per peer address, the successful registrations of the last hour
// (registrations_per_hour). Every member function takes the object's own
// mutex, so any thread may call it. Times are a monotonic clock in
// milliseconds, passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "limits/peer_key.h"

constexpr int64_t REGISTRATION_WINDOW_MS = 3600000;  // the hour the limit counts

class registration_limiter {
 public:
  registration_limiter() = default;
  registration_limiter(const registration_limiter&) = delete;
  registration_limiter& operator=(const registration_limiter&) = delete;

  // Reserves a place for one registration of address at now_ms, when the
  // successes of the last hour and the reservations still open are fewer
  // than limit. Returns false otherwise: the caller answers "Registration
  // failed. Too many registrations from your address; try later.\n" without
  // touching the store. Every true must be followed by commit or cancel.
  bool reserve(const peer_key& address, int limit, int64_t now_ms);
  // The reserved registration succeeded at now_ms: it counts for an hour.
  void commit(const peer_key& address, int64_t now_ms);
  // The reserved registration was refused or failed: it does not count.
  void cancel(const peer_key& address);

  int counted(const peer_key& address, int64_t now_ms);  // successes of the last hour and open reservations
  size_t entries();                                      // addresses held now

 private:
  struct history {
    std::deque<int64_t> successes_ms;  // oldest first, each within the last hour
    int reserved = 0;                  // reservations neither committed nor cancelled
  };
  void expire(int64_t now_ms);  // the caller holds mutex_
  void erase_if_empty(std::unordered_map<peer_key, history, peer_key_hash>::iterator at);

  std::mutex mutex_;  // guards everything below
  int64_t latest_ms_ = INT64_MIN;  // the latest time passed in, so that successes stay in order
  std::unordered_map<peer_key, history, peer_key_hash> histories_;  // only addresses with a count
  std::deque<std::pair<int64_t, peer_key>> successes_;  // every counted success, oldest first
};
