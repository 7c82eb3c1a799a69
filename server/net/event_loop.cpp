// The event loop: epoll, the eventfd-woken mailbox and the timer heap.
#include "net/event_loop.h"

#include <sys/eventfd.h>
#include <time.h>

#include <cerrno>

namespace {

constexpr int EVENTS_PER_TURN = 256;  // epoll_wait's batch

}  // namespace

event_loop::event_loop(int index) : index_(index) {}

event_loop::~event_loop() {
  if (thread_.joinable()) stop();
}

bool event_loop::open() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_.valid() || !wake_fd_.valid()) return false;
  epoll_event event {};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake descriptor has no handler
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) == 0;
}

bool event_loop::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void event_loop::stop() {
  if (!thread_.joinable()) return;
  loop_message message;
  message.task = [this] { stopping_ = true; };
  post_and_wake(std::move(message));
  thread_.join();
}

bool event_loop::watch(int fd, uint32_t events, io_handler* handler) {
  epoll_event event {};
  event.events = events;
  event.data.ptr = handler;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool event_loop::rewatch(int fd, uint32_t events, io_handler* handler) {
  epoll_event event {};
  event.events = events;
  event.data.ptr = handler;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void event_loop::unwatch(int fd) { epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void event_loop::at(int64_t due_ms, std::function<void()> fn) {
  timers_.push(timer{due_ms, timer_order_++, std::move(fn)});
}

bool event_loop::post(loop_message message) {
  std::lock_guard<std::mutex> lock(mailbox_mutex_);
  mailbox_.push_back(std::move(message));
  return mailbox_.size() == 1;
}

void event_loop::post_and_wake(loop_message message) {
  if (post(std::move(message))) wake();
}

void event_loop::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
  (void)ignored;
}

int event_loop::next_timeout_ms() const {
  if (timers_.empty()) return -1;
  int64_t wait = timers_.top().due_ms - monotonic_ms();
  if (wait <= 0) return 0;
  return wait > 60000 ? 60000 : static_cast<int>(wait);
}

void event_loop::run_due_timers() {
  int64_t now = monotonic_ms();
  while (!timers_.empty() && timers_.top().due_ms <= now) {
    // The function may set new timers, so it is taken off the heap first.
    std::function<void()> fn = std::move(const_cast<timer&>(timers_.top()).fn);
    timers_.pop();
    fn();
  }
}

// Takes the whole mailbox in one hold of its lock; messages run in the order
// they were posted, which is what keeps a room's lines in one order.
void event_loop::drain_mailbox(bool woken) {
  if (woken) {
    uint64_t count = 0;
    ssize_t ignored = ::read(wake_fd_.get(), &count, sizeof count);
    (void)ignored;
  }
  {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    draining_.swap(mailbox_);
  }
  for (loop_message& message : draining_) {
    if (message.what == loop_message::kind::task) {
      if (message.task) message.task();
    } else if (on_message_) {
      on_message_(message);
    }
  }
  draining_.clear();
}

void event_loop::run() {
  thread_id_ = std::this_thread::get_id();
  epoll_event events[EVENTS_PER_TURN];
  while (!stopping_) {
    int ready = epoll_wait(epoll_.get(), events, EVENTS_PER_TURN, next_timeout_ms());
    if (ready < 0 && errno != EINTR) break;
    // The mailbox goes first: what another thread posted before a peer's
    // line was sent (a private message, say) reaches that peer before the
    // answer to the line.
    bool woken = false;
    for (int i = 0; i < ready; ++i) woken = woken || events[i].data.ptr == nullptr;
    drain_mailbox(woken);
    for (int i = 0; i < ready; ++i) {
      auto* handler = static_cast<io_handler*>(events[i].data.ptr);
      if (handler) handler->on_io(events[i].events);
    }
    run_due_timers();
    if (on_turn_end_) on_turn_end_();
  }
}
