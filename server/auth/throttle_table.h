// One bounded table of failure counts, the building block of the login
// throttle: for each key its latest failures, whether its throttle runs and
// the hold of its next answer. Takes no lock: its owner (login_throttle)
// guards it. Times are a monotonic clock in milliseconds, passed in.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

constexpr int THROTTLE_MAX_FREE_FAILURES = 10;  // the longest failure history kept

// When a key's throttle starts, how its holds grow, and when it ends.
struct throttle_rule {
  int free_failures;       // this many failures within window_ms start it
  int64_t window_ms;       // ... and this long without a failure ends it
  int64_t first_delay_ms;  // the first hold once it runs
  int64_t max_delay_ms;    // holds double up to this
};

template <typename Key, typename Hash>
class throttle_table {
 public:
  // Keeps at most capacity keys (at least one).
  throttle_table(throttle_rule rule, size_t capacity)
      : rule_(rule), capacity_(std::max<size_t>(capacity, 1)) {}

  // Notes a failure of key at now_ms. Returns true when it switched the
  // throttle on (the one WARN), false otherwise, also while it runs.
  bool note_failure(const Key& key, int64_t now_ms) {
    now_ms = advance(now_ms);
    entry& e = find_or_add(key);
    e.last_failure_ms = now_ms;
    if (e.active) {
      touch(e);
      return false;
    }
    if (e.failure_count == rule_.free_failures) {
      std::move(e.failures_ms.begin() + 1, e.failures_ms.begin() + e.failure_count, e.failures_ms.begin());
      --e.failure_count;
    }
    e.failures_ms[e.failure_count++] = now_ms;
    const bool starts = e.failure_count == rule_.free_failures && now_ms - e.failures_ms[0] < rule_.window_ms;
    if (starts) {
      e.active = true;
      e.next_delay_ms = rule_.first_delay_ms;
    }
    touch(e);
    return starts;
  }

  // While key's throttle runs: returns the hold for one answer and doubles
  // the next one (up to the rule's cap). Otherwise 0, and nothing changes.
  int64_t take_hold(const Key& key, int64_t now_ms) {
    now_ms = advance(now_ms);
    const auto found = index_.find(key);
    if (found == index_.end() || !found->second->active) return 0;
    entry& e = *found->second;
    const int64_t hold = e.next_delay_ms;
    e.next_delay_ms = std::min(hold * 2, rule_.max_delay_ms);
    return hold;
  }

  bool is_active(const Key& key, int64_t now_ms) {
    now_ms = advance(now_ms);
    const auto found = index_.find(key);
    return found != index_.end() && found->second->active;
  }

  size_t size() const { return index_.size(); }

  void clear() {
    index_.clear();
    idle_.clear();
    active_.clear();
  }

 private:
  struct entry {
    Key key;                                                    // whom it counts
    bool active = false;                                        // its throttle runs
    bool in_active_list = false;                                // active_ holds it, not idle_
    std::array<int64_t, THROTTLE_MAX_FREE_FAILURES> failures_ms {};  // latest failures, oldest first
    int failure_count = 0;                                      // entries of failures_ms in use
    int64_t next_delay_ms = 0;                                  // hold of the next answer
    int64_t last_failure_ms = 0;                                // time of the latest failure
  };
  using entry_list = std::list<entry>;

  // Each list is in the order of the latest failure, oldest first: a
  // failure moves its entry to the back. A running throttle lives in
  // active_, every other entry in idle_, so that a full table gives up an
  // idle entry first and a guesser cannot be pushed out by others failing.
  void touch(entry& e) {
    entry_list& from = e.in_active_list ? active_ : idle_;
    entry_list& to = e.active ? active_ : idle_;
    to.splice(to.end(), from, index_.at(e.key));
    e.in_active_list = e.active;
  }

  // The clock as this table has seen it: callers on several threads may
  // pass times a little out of order, and the lists must stay sorted. Also
  // forgets every key whose latest failure is a whole window ago: its
  // throttle, if any, has ended and its failures no longer count.
  int64_t advance(int64_t now_ms) {
    latest_ms_ = std::max(latest_ms_, now_ms);
    for (entry_list* list : {&idle_, &active_}) {
      while (!list->empty() && latest_ms_ - list->front().last_failure_ms >= rule_.window_ms) {
        index_.erase(list->front().key);
        list->pop_front();
      }
    }
    return latest_ms_;
  }

  entry& find_or_add(const Key& key) {
    const auto found = index_.find(key);
    if (found != index_.end()) return *found->second;
    if (index_.size() >= capacity_) evict_one();
    idle_.push_back(entry {key});
    index_.emplace(key, std::prev(idle_.end()));
    return idle_.back();
  }

  // The idle entry that failed longest ago; only in a table full of running
  // throttles the running one that failed longest ago.
  void evict_one() {
    entry_list& list = idle_.empty() ? active_ : idle_;
    index_.erase(list.front().key);
    list.pop_front();
  }

  throttle_rule rule_;
  size_t capacity_;
  int64_t latest_ms_ = INT64_MIN;  // the latest time passed in
  entry_list idle_;                // entries whose throttle does not run
  entry_list active_;              // entries whose throttle runs
  std::unordered_map<Key, typename entry_list::iterator, Hash> index_;  // key -> its entry
};
