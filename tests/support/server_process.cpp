// Test fixture support: starts, watches and stops the real server binary.
#include "server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>

namespace {

constexpr int READY_TIMEOUT_MS = 10000;
constexpr int POLL_STEP_MS = 10;
constexpr int DEFAULT_PORT = 8888;
constexpr char CONSOLE_FILE[] = "console.out";
constexpr char READY_LINE[] = "Default room 'lobby' initialized";

using steady = std::chrono::steady_clock;

// What a file holds from byte offset from on; empty when there is nothing there.
std::string read_file_from(const std::string& path, size_t from) {
  std::string text = read_file(path);
  return from < text.size() ? text.substr(from) : "";
}

size_t file_size_or_zero(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<size_t>(size);
}

// Polls check every few milliseconds for at most timeout_ms.
template <typename Check>
bool poll_for(int timeout_ms, Check check) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (check()) return true;
    if (steady::now() >= deadline) return false;
    poll(nullptr, 0, POLL_STEP_MS);
  }
}

int encode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The port the server takes from the "port=" lines of the configuration text
// (key in any case, blanks allowed around it): the last value that is a
// number in 1..65535; when every such line is bad, the default 8888; 0 when
// there is no such line.
int configured_port(const std::string& conf) {
  std::istringstream lines(conf);
  std::string line;
  int port = 0;
  bool seen = false;
  while (std::getline(lines, line)) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.size() - at < 4) continue;
    std::string key = line.substr(at, 4);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "port") continue;
    size_t eq = line.find_first_not_of(" \t", at + 4);
    if (eq == std::string::npos || line[eq] != '=') continue;
    seen = true;
    std::string value = line.substr(eq + 1);
    size_t first = value.find_first_not_of(" \t\r");
    size_t last = value.find_last_not_of(" \t\r");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    if (!value.empty() && value[0] == '+') value.erase(0, 1);
    if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) continue;
    int number = std::stoi(value);
    if (number >= 1 && number <= 65535) port = number;
  }
  return port != 0 ? port : (seen ? DEFAULT_PORT : 0);
}

// In the child: nothing of the test process (its client sockets above all)
// may stay open in the server, or a test's close would not reach it.
void close_inherited_descriptors() {
  rlimit limit {};
  int highest = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = static_cast<int>(limit.rlim_cur < 65536 ? limit.rlim_cur : 65536);
  }
  for (int fd = 3; fd < highest; ++fd) ::close(fd);
}

}  // namespace

namespace {

// Binds port on every address to see that it is free; 0 lets the kernel pick.
int try_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof address;
  int found = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    found = ntohs(address.sin_port);
  }
  ::close(fd);
  return found;
}

// The lowest port the kernel hands out to outgoing connections.
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return (range >> low) ? low : 0;
}

// True when something listens on 127.0.0.1:port: a connect that is closed at once.
bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// The smallest pipe the kernel makes: it fills after a few console lines.
constexpr int UNREAD_PIPE_SIZE = 4096;

}  // namespace

int free_tcp_port() {
  // A port below the ephemeral range cannot be taken meanwhile as the local
  // end of some test's outgoing connection.
  constexpr int LOWEST = 10000;
  int low = ephemeral_low();
  if (low - LOWEST >= 1000) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(LOWEST, low - 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
      int port = try_port(pick(random));
      if (port != 0) return port;
    }
  }
  return try_port(0);
}

ServerProcess::ServerProcess() {
  EXPECT_FALSE(dir_.path().empty()) << "mkdtemp failed for chat-server-XXXXXX in the temporary directory";
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGTERM, 5000);
  if (unread_pipe_ >= 0) ::close(unread_pipe_);
  if (::testing::Test::HasFailure() && !dir_.path().empty()) {
    fprintf(stderr, "---- server.log (%s) ----\n%s---- console ----\n%s---- end ----\n",
            dir_.path().c_str(), log().c_str(), console().c_str());
  }
  // dir_ removes the directory once the server has stopped and its files are shown.
}

bool ServerProcess::start(const std::string& extra_conf, bool write_conf) {
  if (dir_.path().empty()) return false;
  if (pid_ > 0) stop();
  bool own_port = write_conf && configured_port(extra_conf) == 0;
  // A port found free can still be taken before the server binds it; then
  // another one is tried.
  for (int attempt = 0;; ++attempt) {
    size_t offset = file_size_or_zero(path("server.log"));
    bool ready = launch(extra_conf, write_conf);
    if (ready || !own_port || attempt == 4 || running()) return ready;
    if (read_file_from(path("server.log"), offset).find("Bind failed") == std::string::npos) return false;
  }
}

bool ServerProcess::launch(const std::string& extra_conf, bool write_conf) {
  if (write_conf) {
    port_ = configured_port(extra_conf);
    // Tests of other behaviour log in many users from one address; the
    // per-address limits then stand aside (after the test's own lines, so
    // that the line numbers of those stay as written) unless a test keeps them.
    std::string conf = extra_conf;
    if (lenient_limits_) {
      if (!conf.empty() && conf.back() != '\n') conf += "\n";
      conf += LENIENT_LIMITS;
    }
    if (port_ == 0) {
      port_ = free_tcp_port();
      conf = "port=" + std::to_string(port_) + "\n" + conf;
    }
    std::ofstream(path("server.conf"), std::ios::binary | std::ios::trunc) << conf;
  } else {
    std::error_code ignored;
    std::filesystem::remove(path("server.conf"), ignored);
    port_ = DEFAULT_PORT;
  }

  log_offset_ = file_size_or_zero(path("server.log"));
  status_ = -1;
  int pipe_ends[2] = {-1, -1};
  if (console_sink_ == console_sink::unread_pipe) {
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    fcntl(pipe_ends[1], F_SETPIPE_SZ, UNREAD_PIPE_SIZE);
    if (unread_pipe_ >= 0) ::close(unread_pipe_);
    unread_pipe_ = pipe_ends[0];
  }
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    int console = pipe_ends[1] >= 0 ? pipe_ends[1]
                                    : open(path(CONSOLE_FILE).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int nothing = open("/dev/null", O_RDONLY);
    if (console < 0 || nothing < 0 || chdir(dir_.path().c_str()) != 0) _exit(127);
    dup2(nothing, 0);
    dup2(console, 1);
    dup2(console, 2);
    close_inherited_descriptors();
    signal(SIGPIPE, SIG_DFL);
    execl(SERVER_BINARY, "server", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  pid_ = child;
  return poll_for(READY_TIMEOUT_MS, [&] {
    if (reap(WNOHANG)) return true;
    return ready_by_connect_ ? port_accepts(port_) : run_log().find(READY_LINE) != std::string::npos;
  }) && pid_ > 0;
}

bool ServerProcess::reap(int flags) {
  if (pid_ <= 0) return true;
  int raw = 0;
  pid_t done = waitpid(pid_, &raw, flags);
  if (done == 0) return false;
  status_ = done == pid_ ? encode_status(raw) : -1;
  pid_ = 0;
  return true;
}

int ServerProcess::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return status_;
  kill(pid_, sig);
  if (poll_for(timeout_ms, [&] { return reap(WNOHANG); })) return status_;
  kill(pid_, SIGKILL);
  reap(0);
  status_ = -1;
  return -1;
}

bool ServerProcess::wait_exit(int timeout_ms, int* status) {
  bool ended = poll_for(timeout_ms, [&] { return reap(WNOHANG); });
  if (ended && status) *status = status_;
  return ended;
}

bool ServerProcess::wait_log(const std::string& needle, int timeout_ms) const {
  return poll_for(timeout_ms, [&] { return log().find(needle) != std::string::npos; });
}

bool ServerProcess::wait_run_log(const std::string& needle, int timeout_ms) const {
  return poll_for(timeout_ms, [&] { return run_log().find(needle) != std::string::npos; });
}

bool ServerProcess::wait_console(const std::string& needle, int timeout_ms) const {
  return poll_for(timeout_ms, [&] { return console().find(needle) != std::string::npos; });
}

void ServerProcess::set_console(console_sink sink) { console_sink_ = sink; }
void ServerProcess::set_ready_by_connect(bool on) { ready_by_connect_ = on; }

int ServerProcess::port() const { return port_; }
pid_t ServerProcess::pid() const { return pid_; }
bool ServerProcess::running() const { return pid_ > 0; }
const std::string& ServerProcess::dir() const { return dir_.path(); }
std::string ServerProcess::log() const { return read_file(path("server.log")); }
std::string ServerProcess::run_log() const { return read_file_from(path("server.log"), log_offset_); }
std::string ServerProcess::console() const { return read_file(path(CONSOLE_FILE)); }
std::string ServerProcess::path(const std::string& name) const { return dir_.file(name); }
