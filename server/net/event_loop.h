// One event-loop thread: an epoll set, a mailbox other threads post to, and
// timers on the monotonic clock. Everything registered with a loop is used by
// that loop's thread alone; other threads only post.
#pragma once

#include <sys/epoll.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "net/unique_fd.h"


// Something a loop watches: it is told of the events of its descriptor.
class io_handler {
 public:
  virtual ~io_handler() = default;
  virtual void on_io(uint32_t events) = 0;
};

// What other threads hand to a loop. A room line is delivered to the loop's
// members of that room; a direct line to one connection; a task runs as is.
struct loop_message {
  enum class kind { room_line, direct_line, task };
  kind what = kind::task;
  uint64_t target = 0;   // room id or connection id
  uint64_t seq = 0;      // the room's sequence number of the line
  uint64_t exclude = 0;  // connection that does not get a room line (its sender)
  std::shared_ptr<const std::string> text;
  std::function<void()> task;
};

class event_loop {
 public:
  // The loop's own handler of the messages it is posted; runs on its thread.
  using message_handler = std::function<void(loop_message&)>;

  explicit event_loop(int index);
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Creates the epoll set and the wake descriptor. False when the system
  // refuses either.
  bool open();
  void set_message_handler(message_handler handler) { on_message_ = std::move(handler); }
  // Called once at the end of every turn, after events and messages: where
  // connections write what they queued (one gathering write each).
  void set_turn_end(std::function<void()> hook) { on_turn_end_ = std::move(hook); }

  // Starts the thread, which runs until stop().
  bool start();
  // Asks the thread to end after its current turn and joins it. Any thread
  // but the loop's own.
  void stop();

  int index() const { return index_; }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Loop thread only: watch fd for events (level-triggered), change or end it.
  bool watch(int fd, uint32_t events, io_handler* handler);
  bool rewatch(int fd, uint32_t events, io_handler* handler);
  void unwatch(int fd);

  // Loop thread only: runs fn once at (or after) due_ms on the monotonic clock.
  void at(int64_t due_ms, std::function<void()> fn);

  // Any thread: queues a message. Returns true when the loop must be woken
  // (its mailbox was empty); the caller then calls wake(), perhaps after it
  // has released its own locks.
  bool post(loop_message message);
  // Any thread: post() and wake() in one.
  void post_and_wake(loop_message message);
  void wake();

 private:
  struct timer {
    int64_t due_ms;
    uint64_t order;  // ties run in the order they were set
    std::function<void()> fn;
    bool operator>(const timer& other) const {
      return due_ms != other.due_ms ? due_ms > other.due_ms : order > other.order;
    }
  };

  void run();
  int next_timeout_ms() const;
  void run_due_timers();
  // woken: the wake descriptor fired this turn and is read (reset) first.
  void drain_mailbox(bool woken);

  const int index_;
  unique_fd epoll_;
  unique_fd wake_fd_;
  std::thread thread_;
  std::thread::id thread_id_;
  bool stopping_ = false;  // loop thread only, set through a posted task

  std::mutex mailbox_mutex_;
  std::vector<loop_message> mailbox_;  // guarded by mailbox_mutex_
  std::vector<loop_message> draining_;  // loop thread only

  std::priority_queue<timer, std::vector<timer>, std::greater<timer>> timers_;  // loop thread only
  uint64_t timer_order_ = 0;
  message_handler on_message_;
  std::function<void()> on_turn_end_;
};
