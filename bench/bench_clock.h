// The benchmark's one clock: monotonic nanoseconds, shared by senders and readers.
#pragma once

#include <time.h>

#include <cstdint>

// Nanoseconds on the monotonic clock; comparable across the threads of the process.
inline int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

constexpr int64_t NS_PER_MS = 1000000LL;
constexpr int64_t NS_PER_S = 1000000000LL;

// Sleeps until the monotonic clock reads at_ns.
inline void sleep_until_ns(int64_t at_ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(at_ns / NS_PER_S);
  ts.tv_nsec = static_cast<long>(at_ns % NS_PER_S);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}
