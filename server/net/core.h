// The server's core: the workers, the listening socket, the shared chat
// state (rooms, users online) and the account pool, and the order in which
// they start and stop. The process (server.cpp) owns one.
//
//   listener (worker 0) --accepted fd--> worker k (round robin)
//   worker k: reads, frames, runs sessions, writes   <--- mailbox ---  rooms, users, pool
//   account pool: crypt + SQLite, answers by posting to the worker
//   log thread: writes server.log and the console
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "auth/work_pool.h"
#include "chat/directory.h"
#include "chat/rooms.h"
#include "chat/session.h"
#include "auth/login_throttle.h"
#include "chat/moderation.h"
#include "limits/address_limits.h"
#include "limits/rate_limits.h"
#include "limits/registration_limits.h"
#include "net/login_gate.h"
#include "net/tls.h"
#include "net/unique_fd.h"
#include "net/worker.h"

class server_core final : public line_router {
 public:
  // history_lines: the lines each room keeps for those who join it.
  server_core(int workers, int auth_threads, int history_lines);
  ~server_core() override;

  // Starts the workers and the account pool and begins accepting on
  // listen_fd (listening, non-blocking). False when a thread or an epoll set
  // cannot be had.
  bool start(unique_fd listen_fd);

  // The orderly stop: no more accepts or input; every user gets what is
  // queued and then "Server is shutting down\n"; connections close in order
  // within about a second. Returns when every worker has closed its
  // connections or the time is up, with the workers stopped.
  void shutdown();

  bool post_room_line(int loop, uint64_t room_id, uint64_t seq, uint64_t exclude,
                      std::shared_ptr<const std::string> line) override;
  bool post_direct_line(int loop, uint64_t connection, std::shared_ptr<const std::string> line) override;
  bool post_to_session(int loop, uint64_t connection, std::function<void(session&)> action) override;
  void wake(int loop) override;

  // The output budget: bytes queued for every connection together. When an
  // append takes the total past max_send_queue_total, the worker with the
  // largest queue drops it (one relief at a time). Any thread.
  void count_queued(int64_t bytes);

  chat_world& world() { return world_; }
  room_registry& rooms() { return rooms_; }
  work_pool& accounts_pool() { return pool_; }
  login_gate& gate() { return gate_; }
  login_throttle& throttle() { return throttle_; }
  registration_limiter& registrations() { return registrations_; }
  address_limits& addresses() { return addresses_; }
  tls_contexts& tls() { return tls_; }
  worker& worker_at(int index) { return *workers_[static_cast<size_t>(index)]; }
  int worker_count() const { return static_cast<int>(workers_.size()); }
  int64_t handshake_wait_ms() const { return 10000; }

 private:
  class listener;
  void run_on_every_worker(const std::function<void(worker&)>& step, int timeout_ms);

  room_registry rooms_;
  user_directory users_;
  work_pool pool_;
  login_gate gate_;
  login_throttle throttle_;
  registration_limiter registrations_;
  address_limits addresses_;
  rate_limiter rates_;
  mute_book mutes_;
  tls_contexts tls_;
  chat_world world_;
  const int auth_threads_;
  std::vector<std::unique_ptr<worker>> workers_;
  std::unique_ptr<listener> listener_;
  std::atomic<int64_t> queued_total_{0};
  std::atomic<bool> relief_pending_{false};
};
