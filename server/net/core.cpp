// The server's core: workers, the listener, routing of lines to the workers'
// mailboxes, and the orderly stop.
#include "net/core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "common/protocol.h"
#include "config/config.h"
#include "log/log.h"

namespace {

constexpr int RATE_LIMIT_PER_ACCOUNT = 60;  // lines a minute of one account, all its sessions
constexpr int ACCEPTS_PER_PASS = 64;        // so a flood cannot starve the loop
constexpr int64_t ACCEPT_PAUSE_MS = 100;    // rest after running out of descriptors
constexpr int STOP_STEP_WAIT_MS = 500;      // each worker answers a stop step within this
constexpr int64_t SHUTDOWN_CLOSE_MS = 1300; // the whole orderly stop, last lines included

peer_info describe_peer(const sockaddr_storage& address) {
  peer_info peer;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    peer.port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    peer.port = ntohs(v4->sin_port);
  }
  peer.address = text;
  peer.key = peer_key_of(reinterpret_cast<const sockaddr*>(&address));
  return peer;
}

}  // namespace

// Accepts on worker 0's loop and hands each connection to the next worker in
// turn, before anything is read from it.
class server_core::listener final : public io_handler {
 public:
  listener(server_core& core, unique_fd fd) : core_(core), fd_(std::move(fd)) {}

  bool watch() { return home().loop().watch(fd_.get(), EPOLLIN, this); }
  void close() {
    if (!fd_.valid()) return;
    home().loop().unwatch(fd_.get());
    fd_.reset();
  }

  void on_io(uint32_t) override {
    for (int i = 0; i < ACCEPTS_PER_PASS && fd_.valid(); ++i) {
      sockaddr_storage address {};
      socklen_t size = sizeof address;
      int fd = accept4(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause();
        return;
      }
      hand_over(fd, describe_peer(address));
    }
  }

 private:
  worker& home() { return core_.worker_at(0); }

  // Out of descriptors the listening socket stays readable; resting briefly
  // keeps the loop from spinning while sessions end.
  void pause() {
    home().loop().unwatch(fd_.get());
    home().loop().at(monotonic_ms() + ACCEPT_PAUSE_MS, [this] {
      if (fd_.valid()) watch();
    });
  }

  void hand_over(int fd, peer_info peer) {
    if (config.log_addresses) {
      server_log("INFO", ("Client connected from " + peer.address + " port " + std::to_string(peer.port)).c_str());
    } else {
      server_log("INFO", "Client connected");
    }
    console_printf("Client connected from %s:%d\n", peer.address.c_str(), peer.port);
    // The pending count is taken here, in the order of accepting, so that
    // the connections refused for an address are its latest, whichever
    // worker gets each; a refused one never pushes out another pending one.
    auto pending = std::make_shared<address_ticket>(&core_.addresses(), peer.key, address_ticket::pending,
                                                    config.max_pending_per_address);
    if (!pending->holds()) {
      unique_fd refused(fd);
      return;
    }
    int64_t now = monotonic_ms();
    worker& target = core_.worker_at(static_cast<int>(next_++ % static_cast<uint64_t>(core_.worker_count())));
    if (&target == &home()) {
      target.adopt(unique_fd(fd), std::move(peer), now, std::move(*pending));
      return;
    }
    loop_message message;
    // A task is copied, the ticket is not: it travels behind a shared owner.
    message.task = [&target, fd, peer, now, pending] { target.adopt(unique_fd(fd), peer, now, std::move(*pending)); };
    target.loop().post_and_wake(std::move(message));
  }

  server_core& core_;
  unique_fd fd_;
  uint64_t next_ = 0;  // the worker that gets the next connection
};

server_core::server_core(int workers, int auth_threads, int history_lines)
    : rooms_(*this, workers, LOBBY_NAME, static_cast<size_t>(history_lines)),
      rates_(RATE_LIMIT_PER_ACCOUNT, config.lines_per_minute_per_address),
      world_{rooms_, users_, *this, monotonic_ms, rates_, mutes_},
      auth_threads_(auth_threads) {
  for (int i = 0; i < workers; ++i) workers_.push_back(std::make_unique<worker>(*this, i));
}

server_core::~server_core() {
  pool_.stop();
  for (auto& w : workers_) w->stop();
}

bool server_core::start(unique_fd listen_fd) {
  for (auto& w : workers_) {
    if (!w->open()) return false;
  }
  if (!pool_.start(auth_threads_)) return false;
  listener_ = std::make_unique<listener>(*this, std::move(listen_fd));
  if (!listener_->watch()) return false;
  for (auto& w : workers_) {
    if (!w->start()) return false;
  }
  return true;
}

bool server_core::post_room_line(int loop, uint64_t room_id, uint64_t seq, uint64_t exclude,
                                 std::shared_ptr<const std::string> line) {
  loop_message message;
  message.what = loop_message::kind::room_line;
  message.target = room_id;
  message.seq = seq;
  message.exclude = exclude;
  message.text = std::move(line);
  return workers_[static_cast<size_t>(loop)]->loop().post(std::move(message));
}

// A line for a connection of the calling loop goes straight to it: a user's
// private message to itself comes before the reply that confirms it.
bool server_core::post_direct_line(int loop, uint64_t connection, std::shared_ptr<const std::string> line) {
  worker& target = *workers_[static_cast<size_t>(loop)];
  if (target.loop().on_loop_thread()) {
    if (class connection* c = target.find(connection)) c->send(std::move(line));
    return false;
  }
  loop_message message;
  message.what = loop_message::kind::direct_line;
  message.target = connection;
  message.text = std::move(line);
  return workers_[static_cast<size_t>(loop)]->loop().post(std::move(message));
}

void server_core::count_queued(int64_t bytes) {
  int64_t total = queued_total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (bytes <= 0 || total <= config.max_send_queue_total) return;
  if (relief_pending_.exchange(true)) return;
  worker* largest = workers_.front().get();
  for (auto& w : workers_) {
    if (w->largest_queue() > largest->largest_queue()) largest = w.get();
  }
  loop_message relief;
  relief.task = [this, largest] {
    // A loop may have counted its append before the last relief's freed
    // bytes came back: only a total still over the budget drops anyone.
    if (queued_total_.load(std::memory_order_relaxed) > config.max_send_queue_total) {
      largest->drop_largest_queue();
    }
    relief_pending_.store(false);
  };
  largest->loop().post_and_wake(std::move(relief));
}

bool server_core::post_to_session(int loop, uint64_t connection, std::function<void(session&)> action) {
  worker* target = workers_[static_cast<size_t>(loop)].get();
  loop_message message;
  message.task = [target, connection, action = std::move(action)] {
    class connection* c = target->find(connection);
    if (c && c->chat_session()) action(*c->chat_session());
  };
  return target->loop().post(std::move(message));
}

void server_core::wake(int loop) { workers_[static_cast<size_t>(loop)]->loop().wake(); }

// Runs step on every worker's own thread and waits (bounded) until all have.
void server_core::run_on_every_worker(const std::function<void(worker&)>& step, int timeout_ms) {
  struct countdown {
    std::mutex mutex;
    std::condition_variable done;
    int left = 0;
  };
  auto count = std::make_shared<countdown>();
  count->left = worker_count();
  for (auto& w : workers_) {
    worker* target = w.get();
    loop_message message;
    message.task = [count, target, step] {
      step(*target);
      std::lock_guard<std::mutex> lock(count->mutex);
      if (--count->left == 0) count->done.notify_all();
    };
    target->loop().post_and_wake(std::move(message));
  }
  std::unique_lock<std::mutex> lock(count->mutex);
  count->done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count->left == 0; });
}

// Two steps, each on every worker: first nobody reads or accepts any more, so
// no new line can be said; then each worker, which has by then delivered
// every line said before, queues the last line for its users and closes.
void server_core::shutdown() {
  int64_t deadline = monotonic_ms() + SHUTDOWN_CLOSE_MS;
  auto time_left = [deadline] {
    int64_t left = deadline - monotonic_ms();
    return left <= 0 ? 0 : static_cast<int>(left > STOP_STEP_WAIT_MS ? STOP_STEP_WAIT_MS : left);
  };
  run_on_every_worker([this](worker& w) {
    if (w.index() == 0 && listener_) listener_->close();
    for (connection* c : w.all_connections()) c->stop_intake();
  }, time_left());
  run_on_every_worker([](worker& w) {
    for (connection* c : w.all_connections()) c->finish_for_shutdown();
  }, time_left());
  for (;;) {
    auto open = std::make_shared<std::atomic<size_t>>(0);
    run_on_every_worker([open](worker& w) { *open += w.connection_count(); }, time_left());
    if (*open == 0 || monotonic_ms() >= deadline) break;
    poll(nullptr, 0, 20);
  }
  pool_.stop();
  for (auto& w : workers_) w->stop();
}
