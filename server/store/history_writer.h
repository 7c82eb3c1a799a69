// The history writer: one thread that stores the rooms' chat lines in
// batches, off the event loops, and the reads that see a line from the
// moment it was appended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/chat_store.h"

struct history_writer_options {
  std::size_t capacity = 16384;            // lines waiting at most, queued or being written
  std::size_t max_batch = 512;             // steps in one transaction at most
  std::chrono::milliseconds linger{20};    // how long a batch may gather after its first line
  std::chrono::milliseconds retry{100};    // wait before a failed batch is tried again
  int stop_attempts = 3;                   // tries of the last batch at stop before it is lost
};

// Appended lines wait in a bounded queue; the writer thread takes them in
// batches and writes each batch in one transaction (history_store::
// history_write), at most `linger` plus one write after the first line of
// the batch came in, so well within 100 ms while the engine answers. A
// batch holds at most max_batch steps, so that it holds the database's one
// write lock for a few milliseconds only: room and offline-message writes
// on the store's other connection wait for it. A batch that fails stays and
// is tried again, with what came in meanwhile behind it, after `retry`
// (doubling up to 32 times that while it keeps failing). recent() merges the
// stored lines with those still waiting, so a line is in the history from
// the moment append() returns.
//
// Thread-safety: every public call may come from any thread. append() and
// forget_room() take only the queue's mutex for a copy into the queue: they
// never wait for the engine, so an event loop may call them. recent() reads
// the store and waits while a batch is being committed: call it off the
// event loops. The store must outlive the writer.
class history_writer : private history_commit_fence {
 public:
  // Starts the writer thread on `store`.
  explicit history_writer(history_store& store, history_writer_options options = {});
  // stop(), then the store is no longer used.
  ~history_writer();
  history_writer(const history_writer&) = delete;
  history_writer& operator=(const history_writer&) = delete;

  // Queues one line. False, and the line is not kept, when `capacity` lines
  // are waiting already or the writer has stopped; dropped() counts them.
  bool append(history_line line);

  // Queues the removal of every line of the room (any case) appended before
  // this call, stored or still waiting; lines appended after it stay. For a
  // room that goes away. Always queued, also when the queue is full of lines
  // (a removal is small, and losing one would let old lines reach a new room
  // of the same name); false only after stop().
  bool forget_room(std::string room);

  // The last `count` lines of the room (any case), oldest first: stored ones
  // followed by those still waiting, in the order they were appended. Empty
  // for count <= 0. When the store cannot be read, only the waiting lines.
  std::vector<history_line> recent(const std::string& room, int count);

  // Writes what is waiting, ends the thread and joins it. Idempotent, from
  // the owner's thread (two stops at once are not supported); later appends
  // are refused. A batch that still fails after stop_attempts is
  // lost and logged.
  void stop();

  std::uint64_t dropped() const;  // lines refused by append() because the queue was full

 private:
  void run();                          // the writer thread's body
  bool batch_write();                  // writes in_flight_; true once it is stored
  void batch_wait(std::unique_lock<std::mutex>& lock);  // lets a batch gather
  void batch_take();                   // moves up to max_batch steps into in_flight_
  void commit_begin() override;        // called by the store around the batch's commit
  void commit_end(bool committed) override;

  history_store& store_;
  const history_writer_options options_;

  // Held shared by recent() over its store read and its copy of the waiting
  // steps, and exclusive by the writer over a batch's commit and the setting
  // of in_flight_committed_, so a reader sees each line exactly once: stored
  // or waiting. The inserts before the commit run outside it, so a read
  // waits for one commit at most. Taken before queue_mutex_, never after.
  std::shared_mutex commit_gate_;

  mutable std::mutex queue_mutex_;     // guards everything below
  std::condition_variable queue_changed_;
  std::deque<history_step> queue_;     // appended, not yet taken by the writer
  std::vector<history_step> in_flight_;  // taken, being written; changed by the writer only
  bool in_flight_committed_ = false;   // in_flight_ is stored already, and about to be cleared
  std::size_t waiting_lines_ = 0;      // lines (not removals) in queue_ and in_flight_
  // When the oldest step of queue_ came in, or the clock's minimum for a
  // backlog left behind by a full batch, which goes without lingering.
  std::chrono::steady_clock::time_point first_queued_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;

  std::thread thread_;                 // started last, after every member above exists
};
