// The work pool: its threads, its queue of jobs and their orderly end.
#include "auth/work_pool.h"

#include <system_error>
#include <utility>

bool work_pool::start(int threads, size_t queue_limit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || threads < 1) return false;
    running_ = true;
    queue_limit_ = queue_limit;
  }
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back(&work_pool::run, this);
  } catch (const std::system_error&) {
    stop();
    return false;
  }
  return true;
}

bool work_pool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || queue_.size() >= queue_limit_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void work_pool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // The dropped jobs are destroyed here, outside the lock: what they hold
  // may take locks of its own as it goes.
}

size_t work_pool::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

uint64_t work_pool::failed_jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void work_pool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !running_ || !queue_.empty(); });
      if (!running_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++failed_;
    }
  }
}
