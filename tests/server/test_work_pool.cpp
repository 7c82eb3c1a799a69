// The work pool: order, parallel threads, the queue limit, exceptions and
// what stop does with jobs that are still waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "auth/work_pool.h"

namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it (bounded, so that a
// broken pool fails the test instead of hanging it).
class gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a job that arrives after open() passes at once.
    // The result is false if the gate is still shut after 10 seconds.
    return changed_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(WorkPool, OneThreadRunsJobsInTheOrderSubmitted) {
  work_pool pool;
  ASSERT_TRUE(pool.start(1));
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    // i is captured by value because the loop may have moved on by the time the job runs.
    ASSERT_TRUE(pool.submit([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      // Job 99 is the last submitted, so on one thread its signal means all 100 entries are in
      // place, and the test can then read order without the mutex.
      if (i == 99) done.set_value();
    }));
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  pool.stop();
}

// Four jobs that each wait until all four run: only four threads at once
// can finish them.
TEST(WorkPool, ThreadsRunJobsAtTheSameTime) {
  work_pool pool;
  ASSERT_TRUE(pool.start(4));
  std::atomic<int> arrived {0};
  gate all_there;
  std::atomic<int> finished {0};
  std::promise<void> done;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      // The increment is atomic, so exactly one job sees 4 and opens the gate. With three threads
      // the count would stop at 3 until a wait timed out; that job would not add to finished, and
      // done would never be set.
      if (++arrived == 4) all_there.open();
      if (all_there.wait() && ++finished == 4) done.set_value();
    }));
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  pool.stop();
}

TEST(WorkPool, StopFinishesTheRunningJobAndDropsTheWaitingOnes) {
  work_pool pool;
  ASSERT_TRUE(pool.start(1, 3));
  gate release;
  std::promise<void> started;
  std::atomic<int> ran {0};
  auto dropped_marker = std::make_shared<int>(0);
  ASSERT_TRUE(pool.submit([&] {
    started.set_value();
    release.wait();
    ++ran;
  }));
  // Once the first job has started it no longer waits in the queue, so all three places are free
  // for the jobs below.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&ran, dropped_marker] { ++ran; })) << i;
  EXPECT_FALSE(pool.submit([] {})) << "a fourth waiting job passes the queue limit";
  EXPECT_EQ(pool.waiting(), 3u);
  // One reference is the test's own and each of the three waiting jobs holds one: 1 + 3 = 4. Back
  // at 1 after the stop, the count shows that the jobs were destroyed, not just skipped.
  EXPECT_EQ(dropped_marker.use_count(), 4);

  // stop() blocks until the running job ends, and that job waits for release.open() below, so it
  // has to be called from another thread.
  auto stopping = std::async(std::launch::async, [&] { pool.stop(); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout) << "stop waits for the running job";
  release.open();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped_marker.use_count(), 1) << "the dropped jobs were destroyed";
  EXPECT_FALSE(pool.submit([] {})) << "a stopped pool takes no jobs";

  // It can start again.
  ASSERT_TRUE(pool.start(2));
  std::promise<void> again;
  ASSERT_TRUE(pool.submit([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkPool, AnExceptionIsCountedAndTheThreadGoesOn) {
  work_pool pool;
  ASSERT_TRUE(pool.start(1));
  EXPECT_FALSE(pool.start(1)) << "a running pool is not started twice";
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("lost"); }));
  // An int is not a std::exception, so the pool must catch more than that class to survive this
  // job.
  ASSERT_TRUE(pool.submit([] { throw 7; }));
  std::promise<void> after;
  ASSERT_TRUE(pool.submit([&] { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.failed_jobs(), 2u);
}

TEST(WorkPool, RefusesToStartWithoutThreads) {
  work_pool pool;
  EXPECT_FALSE(pool.start(0));
  EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace
