// Non-blocking writes of log lines to standard output.
#include "log/console_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

// Without a descriptor of its own, a blocking standard output is written only
// when poll says it has room, in pieces small enough for that room.
constexpr size_t POLLED_PIECE = 256;

// write(2) that turns a reader gone into EPIPE instead of a SIGPIPE, also on
// a thread where the signal is not ignored.
ssize_t write_without_sigpipe(int fd, const char* data, size_t length) {
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  ssize_t written = ::write(fd, data, length);
  int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    timespec none {};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return written;
}

bool poll_writable(int fd, int timeout_ms) {
  pollfd waiting {fd, POLLOUT, 0};
  return poll(&waiting, 1, timeout_ms) == 1 && (waiting.revents & POLLOUT) && !(waiting.revents & (POLLERR | POLLHUP));
}

}  // namespace

void console_lines::add(const std::string& line_without_end) {
  text += line_without_end;
  text += '\n';
  ends.push_back(text.size());
}

void console_lines::add_blue(const std::string& line, bool blue) {
  if (!blue) return add(line);
  text += "\033[34m";
  text += line;
  text += "\033[0m\n";
  ends.push_back(text.size());
}

console_sink::~console_sink() { release(); }

void console_sink::release() {
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  fd_ = -1;
  mode_ = mode::none;
}

void console_sink::follow_stdout() {
  struct stat info {};
  if (fstat(1, &info) != 0) {
    release();
    pending_.clear();
    set_up_ = true;
    device_ = 0;
    inode_ = 0;
    return;
  }
  if (set_up_ && info.st_dev == device_ && info.st_ino == inode_) return;
  release();
  set_up_ = true;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  pending_.clear();  // the rest of a line for the file that was
  blue_ = isatty(1) == 1;
  fd_ = 1;
  if (S_ISREG(info.st_mode)) {
    mode_ = mode::plain;
  } else if (S_ISSOCK(info.st_mode)) {
    mode_ = mode::socket;
  } else {
    own_fd_ = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own_fd_ >= 0) {
      fd_ = own_fd_;
      mode_ = mode::nonblocking;
    } else {
      int flags = fcntl(1, F_GETFL);
      mode_ = flags >= 0 && (flags & O_NONBLOCK) ? mode::nonblocking : mode::polled;
    }
  }
}

size_t console_sink::write_some(const char* data, size_t length) {
  size_t taken = 0;
  while (taken < length && mode_ != mode::none) {
    size_t piece = length - taken;
    if (mode_ == mode::polled) {
      if (!poll_writable(fd_, 0)) break;
      piece = std::min(piece, POLLED_PIECE);
    }
    ssize_t written = mode_ == mode::socket
                          ? send(fd_, data + taken, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : write_without_sigpipe(fd_, data + taken, piece);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // full (EAGAIN), or gone: the rest is not taken
    taken += static_cast<size_t>(written);
  }
  return taken;
}

bool console_sink::finish_pending() {
  if (pending_.empty()) return true;
  size_t taken = write_some(pending_.data(), pending_.size());
  pending_.erase(0, taken);
  return pending_.empty();
}

bool console_sink::write(const console_lines& lines) {
  if (!finish_pending()) {
    dropped_ += lines.ends.size();
    return false;
  }
  size_t taken = write_some(lines.text.data(), lines.text.size());
  if (taken == lines.text.size()) return true;
  // The first line not wholly taken: finished later if it was begun.
  size_t index = static_cast<size_t>(std::upper_bound(lines.ends.begin(), lines.ends.end(), taken) - lines.ends.begin());
  size_t start = index == 0 ? 0 : lines.ends[index - 1];
  if (taken > start) {
    pending_.assign(lines.text, taken, lines.ends[index] - taken);
    ++index;
  }
  dropped_ += lines.ends.size() - index;
  return false;
}

void console_sink::drain(int timeout_ms) {
  using steady = std::chrono::steady_clock;
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  while (!pending_.empty() && mode_ != mode::none) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) break;
    if (mode_ != mode::plain && !poll_writable(fd_, static_cast<int>(left))) break;
    if (!finish_pending() && mode_ == mode::plain) break;
  }
}

uint64_t console_sink::take_dropped() {
  uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}
