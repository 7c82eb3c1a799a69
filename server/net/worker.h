// One worker: an event loop with the connections it owns, its members of
// each room, and the list of connections to flush at the end of a turn.
// Everything here but post() and the constructor is for the loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/session.h"
#include "net/connection.h"
#include "net/event_loop.h"

class server_core;

class worker {
 public:
  worker(server_core& core, int index);
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  bool open() { return loop_.open(); }
  bool start() { return loop_.start(); }
  void stop() { loop_.stop(); }

  int index() const { return index_; }
  event_loop& loop() { return loop_; }
  loop_members& members() { return members_; }
  server_core& core() { return core_; }

  // Takes over an accepted socket (non-blocking) with the pending count of its
  // address, and waits for its handshake.
  void adopt(unique_fd fd, peer_info peer, int64_t accepted_ms, address_ticket pending);
  // The connection of that id while it is open, else null.
  connection* find(uint64_t id);
  // The connection has output to write at the end of this turn.
  void mark_dirty(connection* c);
  // The connection has closed; it is freed at the end of this turn, so that
  // events and messages of this turn may still find (and skip) it.
  void retire(connection* c);

  // A handshake waits at the gate: it is looked at again every little while
  // until the gate opens for it or it closes.
  void watch_gated(connection* c);

  // A buffer for gathering a connection's lines into one TLS record.
  std::string& tls_scratch() { return tls_scratch_; }

  // A session's queue has grown to bytes: the worker's largest, as far as
  // other threads can tell, for the output budget.
  void note_queue(size_t bytes) {
    if (static_cast<int64_t>(bytes) > largest_queue_.load(std::memory_order_relaxed)) {
      largest_queue_.store(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    }
  }
  int64_t largest_queue() const { return largest_queue_.load(std::memory_order_relaxed); }
  // Bytes queued or written by this loop's connections; handed to the
  // server's budget once a turn, so that the loops do not meet on one
  // counter for every line.
  void count_queued(int64_t bytes) { queued_delta_ += bytes; }
  // Drops the session with the largest queue and hands the loop's count to
  // the server's budget at once (loop thread).
  void drop_largest_queue();

  size_t connection_count() const { return connections_.size(); }
  // Every open connection, for the shutdown steps.
  std::vector<connection*> all_connections();

 private:
  void on_message(loop_message& message);
  void turn_end();
  void recheck_gated();

  server_core& core_;
  const int index_;
  event_loop loop_;
  loop_members members_;
  uint64_t next_serial_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<connection>> connections_;
  std::vector<connection*> dirty_;
  std::vector<std::unique_ptr<connection>> retired_;
  std::vector<uint64_t> gated_;  // connections waiting at the gate
  std::string tls_scratch_;
  std::atomic<int64_t> largest_queue_{0};
  int64_t queued_delta_ = 0;  // loop thread only  // a hint: the largest session queue lately
};
