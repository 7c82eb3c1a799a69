// The log's queue and its one thread, which alone writes server.log and,
// while the log is open, the console.
#include "log/log.h"

#include <fcntl.h>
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
#include <system_error>
#include <thread>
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
  uint64_t queued_count = 0;        // records ever queued
  uint64_t written_count = 0;       // of them, the ones the log thread has written

  std::atomic<uint64_t> dropped{0};                      // records refused by a full queue
  std::atomic<log_level> min_level{log_level::debug};    // records below it are not queued

  // Written only by log_open and log_close, and by the log thread while it runs.
  std::thread thread;
  int file_fd = -1;                  // server.log, or -1
  std::string path;                  // what log_open opened, for log_reopen
  bool file_error_shown = false;     // a failed write was reported and none has worked since

  // The console, shared by the log thread and by writers while the log is closed.
  std::mutex console_mutex;
  console_sink console;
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

// What one pass of the log thread writes: the file's bytes and the console's lines.
struct log_output {
  std::string file;
  console_lines console;
};

// Adds a stamped record to both copies; the caller holds console_mutex.
void add_logged(log_state& log, const std::string& text, log_output* out) {
  out->file += text;
  out->file += '\n';
  out->console.add_blue(text, log.console.blue());
}

void write_file(log_state& log, log_output* out) {
  size_t done = 0;
  while (log.file_fd >= 0 && done < out->file.size()) {
    ssize_t written = ::write(log.file_fd, out->file.data() + done, out->file.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int error = written < 0 ? errno : ENOSPC;
      // One console line for a run of failures; the server goes on either way.
      if (!log.file_error_shown) {
        out->console.add_blue(log_record_text("ERROR", about_file("Cannot write log file", log.path, error).c_str()),
                              log.console.blue());
      }
      log.file_error_shown = true;
      out->file.clear();
      return;
    }
    done += static_cast<size_t>(written);
  }
  if (done > 0) log.file_error_shown = false;
  out->file.clear();
}

// On the log thread: what came before is written to the old file, then the
// path is opened anew.
void reopen_file(log_state& log, log_output* out) {
  write_file(log, out);
  int fd = open_log_file(log.path.c_str());
  if (fd < 0) {
    add_logged(log, log_record_text("ERROR", about_file("Cannot reopen log file", log.path, errno).c_str()), out);
    return;
  }
  if (log.file_fd >= 0) ::close(log.file_fd);
  log.file_fd = fd;
  log.file_error_shown = false;
  if (is_shown(log_level::info)) add_logged(log, log_record_text("INFO", "Log reopened"), out);
}

std::string dropped_text(uint64_t count) {
  char message[MESSAGE_SIZE];
  snprintf(message, sizeof message, "%llu log records dropped", static_cast<unsigned long long>(count));
  return log_record_text("WARN", message);
}

// Writes the console's lines; once the console has taken a whole write
// again, the lines it dropped before are reported (in server.log too when
// with_file).
void write_console(log_state& log, log_output* out, bool with_file) {
  if (!log.console.write(out->console)) return;
  uint64_t dropped = log.console.take_dropped();
  if (dropped == 0 || !is_shown(log_level::warn)) return;
  log_output report;
  add_logged(log, dropped_text(dropped), &report);
  if (with_file) write_file(log, &report);
  log.console.write(report.console);
}

// One batch, in order: on the log thread with_file, and by a writer while
// the log is closed without (server.log then belongs to nobody).
void write_batch(log_state& log, const std::vector<log_record>& batch, bool with_file) {
  std::lock_guard<std::mutex> console_lock(log.console_mutex);
  log.console.follow_stdout();
  log_output out;
  uint64_t dropped = log.dropped.exchange(0);
  if (dropped > 0 && is_shown(log_level::warn)) add_logged(log, dropped_text(dropped), &out);
  for (const log_record& record : batch) {
    switch (record.kind) {
      case record_kind::logged: add_logged(log, record.text, &out); break;
      case record_kind::console_only: out.console.add(record.text); break;
      case record_kind::reopen:
        if (with_file) reopen_file(log, &out);
        break;
    }
  }
  if (with_file) write_file(log, &out);
  write_console(log, &out, with_file);
}

bool console_has_pending(log_state& log) {
  std::lock_guard<std::mutex> console_lock(log.console_mutex);
  return log.console.has_pending();
}

void log_thread_main() {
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
    write_batch(log, batch, true);
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(log.mutex);
      log.written_count = taken_count;
    }
    log.written.notify_all();
  }
  std::lock_guard<std::mutex> console_lock(log.console_mutex);
  log.console.drain(CLOSE_CONSOLE_MS);
}

// Queues a record, or writes it to the console at once while the log is
// closed. Never waits for a write while the log is open.
void submit(record_kind kind, std::string text) {
  log_state& log = the_log();
  {
    std::lock_guard<std::mutex> lock(log.mutex);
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
  write_batch(log, one, false);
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
  bool started = true;
  try {
    log.thread = std::thread(log_thread_main);
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return started;
}

}  // namespace

bool log_open(const char* path) {
  log_close();
  log_state& log = the_log();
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
  if (!log.thread.joinable()) return;
  log_flush(CLOSE_FLUSH_MS);
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.accepting = false;
    log.stopping = true;
  }
  log.wake.notify_one();
  log.thread.join();
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.stopping = false;
    log.written_count = log.queued_count;
  }
  log.written.notify_all();
  if (log.file_fd >= 0) ::close(log.file_fd);
  log.file_fd = -1;
}
