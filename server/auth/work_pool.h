// A fixed pool of threads that run jobs in the order they were submitted:
// where crypt and SQLite work runs, so that no event loop waits for it.
// Every member function may be called from any thread; start and stop from
// one owner thread, not from a job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

constexpr size_t WORK_POOL_QUEUE_LIMIT = 131072;  // jobs waiting at most, by default

class work_pool {
 public:
  work_pool() = default;
  work_pool(const work_pool&) = delete;
  work_pool& operator=(const work_pool&) = delete;
  ~work_pool() { stop(); }  // a pool that still runs is stopped

  // Starts threads (1 or more) that take jobs first in, first out; at most
  // queue_limit jobs wait at once. Returns false when the pool runs already
  // or no thread could be started (none then runs).
  bool start(int threads, size_t queue_limit = WORK_POOL_QUEUE_LIMIT);

  // Queues job. Returns false, and drops it, when the pool does not run or
  // queue_limit jobs are waiting: the caller then answers the peer itself
  // ("try again later"). A job must answer by message, never by touching a
  // connection; an exception it throws is caught, counted and forgotten.
  bool submit(std::function<void()> job);

  // Lets the jobs that are running finish, drops every job still waiting
  // (destroyed without running: at shutdown their peers are being closed
  // anyway, and a queue of crypt work could take seconds), and joins the
  // threads. The pool may then be started again.
  void stop();

  size_t waiting();            // jobs queued, not yet taken
  uint64_t failed_jobs();      // jobs that ended with an exception

 private:
  void run();  // the body of each thread

  std::mutex mutex_;                          // guards everything below
  std::condition_variable wake_;              // a job was queued, or stop began
  std::deque<std::function<void()>> queue_;   // waiting jobs, oldest first
  size_t queue_limit_ = 0;
  bool running_ = false;                      // between start and stop
  uint64_t failed_ = 0;
  std::vector<std::thread> threads_;          // touched by start and stop only
};
