// The console as the log writes it: standard output, never waited for.
//
// Standard output is written through a descriptor of the log's own: for a
// pipe or a terminal, /proc/self/fd/1 opened anew with O_NONBLOCK (a file
// description of its own, so that the terminal the server shares with its
// parent stays blocking); for a socket, sends with MSG_DONTWAIT; a regular
// file is written as it is. What the console cannot take at once is dropped
// and counted, except that a line cut by a short write is kept and finished
// first, so that the console never shows half a line before the next one.
//
// Not thread-safe: the log guards its one console_sink with a mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Lines for one write: text holds them one after another, each ending in
// '\n', and ends[i] is the offset just past line i.
struct console_lines {
  std::string text;
  std::vector<size_t> ends;

  void add(const std::string& line_without_end);
  // Adds "\033[34m" + text + "\033[0m\n", or text + "\n" when blue is false.
  void add_blue(const std::string& text, bool blue);
  bool empty() const { return ends.empty(); }
};

class console_sink {
 public:
  console_sink() = default;
  ~console_sink();  // closes the descriptor of its own, if any
  console_sink(const console_sink&) = delete;
  console_sink& operator=(const console_sink&) = delete;

  // Checks that descriptor 1 is still the file it was set up for, and sets up
  // anew when it is not (the first call, or descriptor 1 replaced since).
  void follow_stdout();

  // True when standard output was a terminal when last set up.
  bool blue() const { return blue_; }

  // Finishes a line left cut, then offers lines in one write. Returns true
  // when the console took all of it; otherwise the lines it did not take are
  // counted as dropped (a line cut in the middle is kept to be finished).
  bool write(const console_lines& lines);

  // True while the rest of a cut line waits for the console.
  bool has_pending() const { return !pending_.empty(); }

  // Waits at most timeout_ms for the console to take the rest of a cut line.
  void drain(int timeout_ms);

  // The lines dropped since the last call, and zero again.
  uint64_t take_dropped();

 private:
  enum class mode { none, plain, nonblocking, socket, polled };

  void release();                             // closes own_fd_, back to none
  bool finish_pending();                      // true when nothing is pending
  size_t write_some(const char* data, size_t length);  // bytes taken now

  mode mode_ = mode::none;
  int fd_ = -1;              // what is written: 1, or own_fd_
  int own_fd_ = -1;          // the reopened standard output, or -1
  dev_t device_ = 0;         // identity of descriptor 1 when set up
  ino_t inode_ = 0;
  bool set_up_ = false;      // follow_stdout has run at least once
  bool blue_ = false;
  std::string pending_;      // the rest of a line cut by a short write
  uint64_t dropped_ = 0;     // lines not taken since take_dropped
};
