// A small fixed pool of threads that run jobs in the order they come: the
// account work (crypt and SQLite) that the loops must never wait for.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class work_pool {
 public:
  work_pool() = default;
  ~work_pool();
  work_pool(const work_pool&) = delete;
  work_pool& operator=(const work_pool&) = delete;

  // Starts threads threads. False when none could be started.
  bool start(int threads);
  // Queues job; it runs on one of the pool's threads. Any thread.
  void submit(std::function<void()> job);
  // Runs nothing more that is queued, and joins the threads once their
  // current jobs end.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};
