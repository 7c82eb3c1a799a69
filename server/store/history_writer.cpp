// The history writer: the bounded queue of lines, its batching thread, and
// the reads that merge stored and waiting lines.
#include "store/history_writer.h"

#include <algorithm>
#include <cstdio>

#include "log/log.h"

namespace {

constexpr int MAX_BACKOFF_SHIFT = 5;  // a failing store is retried at most every 32 retry periods
constexpr size_t LOSS_LINE_SIZE = 128;

std::size_t lines_in(const std::vector<history_step>& steps) {
  return static_cast<std::size_t>(
      std::count_if(steps.begin(), steps.end(), [](const history_step& s) { return !s.forget; }));
}

// Adds the room's steps to `seen` in order; a removal clears what it has so far.
template <typename Steps>
void steps_collect(const Steps& steps, const std::string& room, bool* forgotten,
                   std::vector<const history_line*>* seen) {
  for (const history_step& step : steps) {
    if (!room_names_equal(step.line.room, room)) continue;
    if (step.forget) {
      *forgotten = true;
      seen->clear();
    } else {
      seen->push_back(&step.line);
    }
  }
}

// Options as given, but a batch takes at least one step, so the queue drains.
history_writer_options usable(history_writer_options options) {
  options.max_batch = std::max<std::size_t>(options.max_batch, 1);
  return options;
}

}  // namespace

history_writer::history_writer(history_store& store, history_writer_options options)
    : store_(store), options_(usable(options)), thread_([this] { run(); }) {}

history_writer::~history_writer() { stop(); }

bool history_writer::append(history_line line) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (stopping_) return false;
  if (waiting_lines_ >= options_.capacity) {
    ++dropped_;
    return false;
  }
  const bool was_empty = queue_.empty();
  if (was_empty) first_queued_ = std::chrono::steady_clock::now();
  queue_.push_back({std::move(line), false});
  ++waiting_lines_;
  // The writer sleeps only while the queue is empty or a batch gathers;
  // further lines wake it only once a batch is full.
  if (was_empty || queue_.size() == options_.max_batch) queue_changed_.notify_one();
  return true;
}

bool history_writer::forget_room(std::string room) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (stopping_) return false;
  const bool was_empty = queue_.empty();
  if (was_empty) first_queued_ = std::chrono::steady_clock::now();
  history_step step;
  step.line.room = std::move(room);
  step.forget = true;
  queue_.push_back(std::move(step));
  if (was_empty) queue_changed_.notify_one();
  return true;
}

std::vector<history_line> history_writer::recent(const std::string& room, int count) {
  std::vector<history_line> lines;
  if (count <= 0) return lines;
  const auto wanted = static_cast<std::size_t>(count);
  std::shared_lock<std::shared_mutex> gate(commit_gate_);
  if (store_.history_recent(room, count, &lines) != store_result::ok) lines.clear();
  std::lock_guard<std::mutex> lock(queue_mutex_);
  bool forgotten = false;
  std::vector<const history_line*> waiting;
  if (!in_flight_committed_) steps_collect(in_flight_, room, &forgotten, &waiting);
  steps_collect(queue_, room, &forgotten, &waiting);
  // A removal still waiting hides the stored lines it will delete.
  if (forgotten || waiting.size() >= wanted) lines.clear();
  const std::size_t from = waiting.size() > wanted ? waiting.size() - wanted : 0;
  for (std::size_t i = from; i < waiting.size(); ++i) lines.push_back(*waiting[i]);
  if (lines.size() > wanted) lines.erase(lines.begin(), lines.end() - static_cast<long>(wanted));
  return lines;
}

void history_writer::stop() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t history_writer::dropped() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return dropped_;
}

void history_writer::batch_wait(std::unique_lock<std::mutex>& lock) {
  // A batch that failed has waited already; at stop nothing more will come.
  if (stopping_ || !in_flight_.empty()) return;
  queue_changed_.wait_until(lock, first_queued_ + options_.linger, [this] {
    return stopping_ || queue_.size() >= options_.max_batch;
  });
}

void history_writer::batch_take() {
  // A failed batch is tried again as it is, with new steps only where it has room.
  const std::size_t room =
      options_.max_batch > in_flight_.size() ? options_.max_batch - in_flight_.size() : 0;
  const std::size_t taken = std::min(queue_.size(), room);
  std::move(queue_.begin(), queue_.begin() + static_cast<long>(taken), std::back_inserter(in_flight_));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(taken));
  if (!queue_.empty()) first_queued_ = std::chrono::steady_clock::time_point::min();
}

bool history_writer::batch_write() {
  if (!store_.history_write(in_flight_, this)) return false;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  waiting_lines_ -= lines_in(in_flight_);
  in_flight_.clear();
  in_flight_committed_ = false;
  return true;
}

void history_writer::commit_begin() { commit_gate_.lock(); }

void history_writer::commit_end(bool committed) {
  if (committed) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    in_flight_committed_ = true;
  }
  commit_gate_.unlock();
}

void history_writer::run() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  int failures = 0;  // of the batch in in_flight_, in a row
  for (;;) {
    queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty() || !in_flight_.empty(); });
    if (queue_.empty() && in_flight_.empty()) return;  // stopping, and all is written
    batch_wait(lock);
    batch_take();
    lock.unlock();
    const bool written = batch_write();
    lock.lock();
    if (written) {
      failures = 0;
      continue;
    }
    ++failures;
    if (stopping_ && failures >= options_.stop_attempts) {
      char line[LOSS_LINE_SIZE];
      snprintf(line, sizeof line, "History: %zu lines not stored at stop", lines_in(in_flight_));
      server_log("ERROR", line);
      waiting_lines_ -= lines_in(in_flight_);
      in_flight_.clear();
      continue;
    }
    // Each failure is logged by the store; backing off keeps a broken disk
    // from filling the log.
    const auto backoff = options_.retry * (1 << std::min(failures - 1, MAX_BACKOFF_SHIFT));
    const bool was_stopping = stopping_;
    // New lines do not cut the wait short; a stop does, to try once more at once.
    queue_changed_.wait_for(lock, was_stopping ? options_.retry : backoff,
                            [&] { return stopping_ != was_stopping; });
  }
}
