// Test fixture support: the real server binary in a private temporary directory.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

#include "scratch_dir.h"

// The limits that tests of other behaviour raise, since all their users come
// from 127.0.0.1.
constexpr char LENIENT_LIMITS[] =
    "max_sessions_per_address=100000\nmax_pending_per_address=10000\n"
    "lines_per_minute_per_address=100000\nregistrations_per_hour=100000\n";

class ServerProcess {
 public:
  // Creates a fresh temporary working directory (mkdtemp).
  ServerProcess();
  // Stops the server if it runs (SIGTERM, then SIGKILL after a bounded wait),
  // prints server.log and the console output to stderr when the current test
  // has failed, and removes the directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes server.conf = "port=<free port>\n" + extra_conf and starts
  // SERVER_BINARY in the directory, stdout and stderr appended to a file
  // there; waits (10 s at most) until server.log shows "Default room 'lobby'
  // initialized" from this start, or the process exits. With write_conf false
  // no server.conf is written (one left from an earlier start is removed) and
  // the server listens on 8888, which only a private network namespace has to
  // itself. When extra_conf has a port line itself, no port line is
  // prepended and port() reports the port the server takes from it (8888
  // when no port line is valid, which again needs a namespace of its own). May be called again after stop() to restart in
  // the same directory (chat.db and server.log are kept); a running server
  // is stopped first. A port chosen here that turns out taken is replaced
  // by another (a few attempts). Returns true when ready.
  bool start(const std::string& extra_conf = "", bool write_conf = true);

  // Sends sig and waits up to timeout_ms. Returns the exit status (0..255),
  // 128+signal if a signal ended it, or -1 if it had to be SIGKILLed after the
  // timeout. When it is not running, returns the status it ended with (or -1).
  int stop(int sig = SIGTERM, int timeout_ms = 5000);

  // For a process expected to end by itself: true once it has ended within
  // timeout_ms, with *status (may be null) encoded as by stop().
  bool wait_exit(int timeout_ms, int* status);

  // Polls server.log (the whole file, all starts) until it contains needle.
  bool wait_log(const std::string& needle, int timeout_ms = 5000) const;
  // The same, over what was written since the latest start.
  bool wait_run_log(const std::string& needle, int timeout_ms = 5000) const;
  // Polls the captured console output until it contains needle.
  bool wait_console(const std::string& needle, int timeout_ms = 5000) const;

  // Where later starts send the server's standard output and error: a file
  // in the directory (console() shows it), or a pipe of one page that this
  // process holds open and never reads, so that the server soon finds its
  // console full (console() is then empty).
  enum class console_sink { file, unread_pipe };
  void set_console(console_sink sink);
  // With on, later starts count the server as ready once its port takes a
  // TCP connection (one that closes without a word), not by the ready line:
  // for settings that keep that line out of server.log.
  void set_ready_by_connect(bool on);

  // The next start keeps the per-address limits at their defaults; otherwise
  // server.conf raises them out of the way (see LENIENT_LIMITS).
  void keep_default_limits() { lenient_limits_ = false; }

  int port() const;
  pid_t pid() const;  // 0 when not running
  bool running() const;
  const std::string& dir() const;
  std::string log() const;      // contents of server.log
  std::string run_log() const;  // server.log since the latest start
  std::string console() const;  // captured stdout and stderr so far
  std::string path(const std::string& name) const;  // dir()/name

 private:
  bool reap(int flags);  // collects the child's status; true once it has ended
  bool launch(const std::string& extra_conf, bool write_conf);  // one start attempt

  ScratchDir dir_{"chat-server"};
  int port_ = 0;
  pid_t pid_ = 0;
  int status_ = -1;
  size_t log_offset_ = 0;
  bool lenient_limits_ = true;  // size of server.log when the latest start began
  console_sink console_sink_ = console_sink::file;
  int unread_pipe_ = -1;   // the read end of the unread console pipe, or -1
  bool ready_by_connect_ = false;
};

// A TCP port on which nothing listens at the moment of the call, below the
// range the kernel uses for the local end of outgoing connections.
int free_tcp_port();
