// The log's queue and its one thread, which alone writes server.log and,
// while the log is open, the console.
#include "log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log/console_sink.h"
#include "log/log_format.h"

namespace {

constexpr size_t CONSOLE_LINE_SIZE = 2048;  // one formatted console line before escaping
constexpr size_t MESSAGE_SIZE = 512;        // one message the log writes about itself
constexpr int CLOSE_FLUSH_MS = 150;         // log_close waits this long for the queue ...
constexpr int CLOSE_CONSOLE_MS = 100;       // ... and this long for a cut console line
constexpr auto PENDING_RETRY = std::chrono::milliseconds(20);  // a cut line is retried this often

enum class record_kind {
  logged,        // a stamped record for server.log and the console
  console_only,  // a console line
  reopen,        // not text: the log thread opens server.log anew here
};

struct log_record {
  record_kind kind;
  std::string text;  // without a line end
};

struct log_state {
  // Guarded by mutex: the queue and the thread's life cycle.
  std::mutex mutex;
  std::condition_variable wake;     // the log thread waits on it for records or a stop
  std::condition_variable written;  // log_flush waits on it
  std::vector<log_record> queue;    // records for the log thread, oldest first
  size_t queued_bytes = 0;          // text bytes in queue
  bool accepting = false;           // records are queued (not written at once) while true
  bool stopping = false;            // the log thread ends once the queue is empty
  bool direct_file = false;         // in a forked child: writers write server.log themselves
  uint64_t queued_count = 0;        // records ever queued
  uint64_t written_count = 0;       // of them, the ones the log thread has written

  std::atomic<uint64_t> dropped{0};                    // records refused by a full queue
  std::atomic<log_level> min_level{log_level::debug};  // records below it are not queued

  // Written by log_open and log_close, and by the log thread while it runs
  // (in a forked child by the writers, under direct_mutex).
  pthread_t thread {};
  bool thread_started = false;            // thread runs and is to be joined
  int file_fd = -1;                       // server.log, or -1
  std::string path;                       // what log_open opened, for log_reopen
  std::atomic<bool> file_error_shown{false};  // a failed write was reported, none has worked since

  // The console, shared by the log thread and by writers while the log is closed.
  std::mutex console_mutex;
  console_sink console;
  // Taken by a writer that writes a record itself (the log closed, or a
  // forked child), around the whole write; before console_mutex.
  std::mutex direct_mutex;
};

// Built at first use and ended at exit, when its destructor writes what is
// still queued.
struct log_holder {
  log_state state;
  ~log_holder() { log_close(); }
};

log_state& the_log() {
  static log_holder holder;
  return holder.state;
}

bool is_shown(log_level level) { return level >= the_log().min_level.load(std::memory_order_relaxed); }

// The log's own descriptor for path: appending, created private, and never
// left non-blocking (O_NONBLOCK only keeps the open itself from waiting for a
// reader when the path is a FIFO).
int open_log_file(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string about_file(const char* what, const std::string& path, int error) {
  char message[MESSAGE_SIZE];
  snprintf(message, sizeof message, "%s %s: %s", what, path.c_str(), strerror(error));
  return message;
}

// What one pass writes: the file's bytes and the console's lines.
struct log_output {
  bool blue = false;  // the console shows records in blue
  std::string file;
  console_lines console;
};

// Adds a stamped record to both copies.
void add_logged(const std::string& text, log_output* out) {
  out->file += text;
  out->file += '\n';
  out->console.add_blue(text, out->blue);
}

// Writes out->file to server.log with no lock held: only the log thread (or,
// in a forked child, a writer under direct_mutex) writes the file.
void write_file(log_state& log, log_output* out) {
  size_t done = 0;
  while (log.file_fd >= 0 && done < out->file.size()) {
    ssize_t written = ::write(log.file_fd, out->file.data() + done, out->file.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int error = written < 0 ? errno : ENOSPC;
      // One console line for a run of failures; the server goes on either way.
      if (!log.file_error_shown.exchange(true)) {
        out->console.add_blue(log_record_text("ERROR", about_file("Cannot write log file", log.path, error).c_str()),
                              out->blue);
      }
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (done == out->file.size() && done > 0) log.file_error_shown = false;
  out->file.clear();
}

// On the log thread, after what came before went to the old file: opens the
// path anew.
void reopen_file(log_state& log, log_output* out) {
  int fd = open_log_file(log.path.c_str());
  if (fd < 0) {
    add_logged(log_record_text("ERROR", about_file("Cannot reopen log file", log.path, errno).c_str()), out);
    return;
  }
  if (log.file_fd >= 0) ::close(log.file_fd);
  log.file_fd = fd;
  log.file_error_shown = false;
  if (is_shown(log_level::info)) add_logged(log_record_text("INFO", "Log reopened"), out);
}

std::string dropped_text(uint64_t count) {
  char message[MESSAGE_SIZE];
  snprintf(message, sizeof message, "%llu log records dropped", static_cast<unsigned long long>(count));
  return log_record_text("WARN", message);
}

// Whether the console shows records in blue, after a look at what standard
// output is now.
bool console_blue(log_state& log) {
  std::lock_guard<std::mutex> console_lock(log.console_mutex);
  log.console.follow_stdout();
  return log.console.blue();
}

// Writes the console's lines; once the console has taken a whole write
// again, the lines it dropped before are reported (in server.log too when
// with_file).
void write_console(log_state& log, log_output* out, bool with_file) {
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> console_lock(log.console_mutex);
    if (!log.console.write(out->console)) return;
    dropped = log.console.take_dropped();
  }
  if (dropped == 0 || !is_shown(log_level::warn)) return;
  log_output report;
  report.blue = out->blue;
  add_logged(dropped_text(dropped), &report);
  if (with_file) write_file(log, &report);
  std::lock_guard<std::mutex> console_lock(log.console_mutex);
  log.console.write(report.console);
}

void write_output(log_state& log, log_output* out, bool with_file) {
  if (with_file) write_file(log, out);
  write_console(log, out, with_file);
  out->console = console_lines();
}

// One batch, in order: with_file on the log thread (and in a forked child),
// without by a writer while the log is closed (server.log then belongs to
// nobody). Only the log thread reopens the file.
void write_batch(log_state& log, const std::vector<log_record>& batch, bool with_file, bool may_reopen) {
  log_output out;
  out.blue = console_blue(log);
  uint64_t dropped = log.dropped.exchange(0);
  if (dropped > 0 && is_shown(log_level::warn)) add_logged(dropped_text(dropped), &out);
  for (const log_record& record : batch) {
    switch (record.kind) {
      case record_kind::logged: add_logged(record.text, &out); break;
      case record_kind::console_only: out.console.add(record.text); break;
      case record_kind::reopen:
        if (!may_reopen) break;
        write_output(log, &out, with_file);
        reopen_file(log, &out);
        break;
    }
  }
  write_output(log, &out, with_file);
}

bool console_has_pending(log_state& log) {
  std::lock_guard<std::mutex> console_lock(log.console_mutex);
  return log.console.has_pending();
}

void* log_thread_main(void*) {
  log_state& log = the_log();
  std::vector<log_record> batch;
  for (;;) {
    bool pending = console_has_pending(log);
    uint64_t taken_count = 0;
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(log.mutex);
      auto ready = [&] { return !log.queue.empty() || log.stopping; };
      if (pending) {
        log.wake.wait_for(lock, PENDING_RETRY, ready);
      } else {
        log.wake.wait(lock, ready);
      }
      batch.swap(log.queue);
      log.queued_bytes = 0;
      taken_count = log.queued_count;
      stop = log.stopping && batch.empty();
    }
    if (stop) break;
    write_batch(log, batch, true, true);
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.written_count = taken_count;
    }
    log.written.notify_all();
  }
  std::lock_guard<std::mutex> console_lock(log.console_mutex);
  log.console.drain(CLOSE_CONSOLE_MS);
  return nullptr;
}

// Queues a record, or writes it to the console at once while the log is
// closed. Never waits for a write while the log is open.
void submit(record_kind kind, std::string text) {
  log_state& log = the_log();
  bool with_file = false;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    with_file = log.direct_file;
    if (log.accepting) {
      bool full = log.queue.size() >= LOG_QUEUE_RECORDS || log.queued_bytes + text.size() > LOG_QUEUE_BYTES;
      if (full && kind != record_kind::reopen) {
        log.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      bool was_empty = log.queue.empty();
      log.queued_bytes += text.size();
      log.queue.push_back({kind, std::move(text)});
      ++log.queued_count;
      if (was_empty) log.wake.notify_one();
      return;
    }
  }
  if (kind == record_kind::reopen) return;
  std::vector<log_record> one;
  one.push_back({kind, std::move(text)});
  std::lock_guard<std::mutex> direct_lock(log.direct_mutex);
  write_batch(log, one, with_file, false);
}

void console_vprintf(log_level level, const char* format, va_list args) {
  if (!is_shown(level)) return;
  char raw[CONSOLE_LINE_SIZE];
  if (vsnprintf(raw, sizeof raw, format, args) < 0) return;
  submit(record_kind::console_only, log_line_text(raw));
}

// Starts the log thread with every signal blocked in it, so that SIGHUP,
// SIGINT and SIGTERM reach the thread that waits for them.
bool start_thread(log_state& log) {
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old_mask);
  bool started = pthread_create(&log.thread, nullptr, log_thread_main, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  log.thread_started = started;
  return started;
}

// A fork copies the log's locks and queue but not its thread. The locks are
// held across the fork, so that the child gets them in a consistent state;
// the child then writes its own records at once, to the console and to the
// server.log it inherited, while the parent's thread writes the parent's.
void before_fork() {
  log_state& log = the_log();
  log.direct_mutex.lock();
  log.console_mutex.lock();
  log.mutex.lock();
}

void after_fork_in_parent() {
  log_state& log = the_log();
  log.mutex.unlock();
  log.console_mutex.unlock();
  log.direct_mutex.unlock();
}

void after_fork_in_child() {
  log_state& log = the_log();
  if (log.thread_started) {
    log.thread_started = false;
    log.accepting = false;
    log.stopping = false;
    log.direct_file = log.file_fd >= 0;
    log.queue.clear();  // the parent's thread writes these
    log.queued_bytes = 0;
    log.written_count = log.queued_count;
  }
  log.mutex.unlock();
  log.console_mutex.unlock();
  log.direct_mutex.unlock();
}

}  // namespace

bool log_open(const char* path) {
  log_close();
  log_state& log = the_log();
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  std::string name = path ? path : "";
  int fd = path ? open_log_file(path) : -1;
  if (fd < 0) {
    int error = path ? errno : EINVAL;
    submit(record_kind::logged, log_record_text("ERROR", about_file("Cannot open log file", name, error).c_str()));
    return false;
  }
  log.file_fd = fd;
  log.path = name;
  log.file_error_shown = false;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.accepting = true;
    log.stopping = false;
  }
  if (!start_thread(log)) {
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.accepting = false;
      log.queue.clear();
      log.queued_bytes = 0;
      log.written_count = log.queued_count;
    }
    ::close(log.file_fd);
    log.file_fd = -1;
    submit(record_kind::logged, log_record_text("ERROR", "Cannot start the log thread"));
    return false;
  }
  return true;
}

void log_set_level(log_level level) { the_log().min_level.store(level, std::memory_order_relaxed); }

void server_log(const char* level, const char* message) {
  if (!is_shown(log_level_of(level))) return;
  submit(record_kind::logged, log_record_text(level, message));
}

void console_printf_at(log_level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vprintf(level, format, args);
  va_end(args);
}

void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vprintf(log_level::info, format, args);
  va_end(args);
}

void log_reopen() { submit(record_kind::reopen, std::string()); }

bool log_flush(int timeout_ms) {
  log_state& log = the_log();
  std::unique_lock<std::mutex> lock(log.mutex);
  uint64_t target = log.queued_count;
  return log.written.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return log.written_count >= target; });
}

void log_close() {
  log_state& log = the_log();
  if (log.thread_started) {
    log_flush(CLOSE_FLUSH_MS);
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.accepting = false;
      log.stopping = true;
    }
    log.wake.notify_one();
    pthread_join(log.thread, nullptr);
    log.thread_started = false;
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.stopping = false;
      log.written_count = log.queued_count;
    }
    log.written.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.direct_file = false;
  }
  std::lock_guard<std::mutex> direct_lock(log.direct_mutex);
  if (log.file_fd >= 0) ::close(log.file_fd);
  log.file_fd = -1;
}
