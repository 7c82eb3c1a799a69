// The server process: start-up order, the listening socket, the signal-driven
// shutdown, and the client slot table with its one lock.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/acceptor.h"
#include "store/accounts.h"
#include "config/config.h"
#include "log/log.h"
#include "chat/rooms.h"
#include "net/send_queue.h"

client_slot clients[MAX_CLIENTS];  // the slot table; sock 0 marks a free entry
std::mutex clients_mutex;          // the server's one lock

namespace {

constexpr int LISTEN_BACKLOG = 500;
constexpr size_t LOG_MESSAGE_SIZE = 256;  // one start-up log line
// 500 sessions and 500 pending handshakes need about a thousand descriptors.
constexpr rlim_t WANTED_DESCRIPTORS = 4096;

// Lock-free, so safe to clear from a handler on any thread; cleared by the
// first shutdown signal.
std::atomic<int> server_running{1};
static_assert(std::atomic<int>::is_always_lock_free);
int wake_pipe[2] = {-1, -1};               // the signal handler writes, the acceptor polls
int server_socket = -1;                    // the listening socket

// A socket must never be descriptor 0, 1 or 2: 0 means "free" in the slot
// table, and 1 and 2 would receive the console lines.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

void raise_descriptor_limit() {
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= WANTED_DESCRIPTORS) return;
  limit.rlim_cur = limit.rlim_max < WANTED_DESCRIPTORS ? limit.rlim_max : WANTED_DESCRIPTORS;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Only records the request and wakes the main thread, which runs the
// shutdown itself: the handler may have interrupted a holder of clients_mutex.
void handle_shutdown(int) {
  int saved_errno = errno;
  server_running.store(0);
  char wake = 1;
  ssize_t ignored = write(wake_pipe[1], &wake, 1);
  (void)ignored;
  errno = saved_errno;
}

// A shutdown signal that arrives while the server is still starting waits
// until the handlers are in place, and then shuts it down cleanly.
void hold_shutdown_signals(int how) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(how, &signals, nullptr);
}

int install_shutdown_handlers() {
  if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
  struct sigaction action {};
  action.sa_handler = handle_shutdown;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // Session threads blocked in recv or send carry on after the handler.
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Fills address with config.bind_address and config.port; 0 when the
// address is not a numeric IPv4 or IPv6 address.
int listening_address(sockaddr_storage* address, socklen_t* size) {
  *address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  const uint16_t port = htons(static_cast<uint16_t>(config.port));
  if (inet_pton(AF_INET, config.bind_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    *size = sizeof *v4;
    return 1;
  }
  if (inet_pton(AF_INET6, config.bind_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    *size = sizeof *v6;
    return 1;
  }
  return 0;
}

// An IPv6 socket on "::" also takes IPv4 connections (as ::ffff:a.b.c.d),
// as "::" reads as every address; the system default for that varies, so
// it is set here.
int set_listening_options(int fd, int family) {
  int on = 1;
  int off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return 0;
  return family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

// Returns 1 with server_socket listening, or 0 after logging the failed step.
int open_listening_socket() {
  char message[LOG_MESSAGE_SIZE];
  sockaddr_storage address {};
  socklen_t size = 0;
  if (!listening_address(&address, &size)) {
    snprintf(message, sizeof message, "Cannot listen on '%s': not a numeric IPv4 or IPv6 address",
             config.bind_address.c_str());
    server_log("ERROR", message);
    return 0;
  }
  server_socket = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server_socket < 0) {
    snprintf(message, sizeof message, "Socket creation failed: %s", strerror(errno));
    server_log("ERROR", message);
    return 0;
  }
  if (!set_listening_options(server_socket, address.ss_family)) {
    server_log("ERROR", "Failed to set socket options");
    return 0;
  }
  if (bind(server_socket, reinterpret_cast<sockaddr*>(&address), size) < 0) {
    snprintf(message, sizeof message, "Bind failed on port %d: %s", config.port, strerror(errno));
    server_log("ERROR", message);
    return 0;
  }
  if (listen(server_socket, LISTEN_BACKLOG) < 0) {
    server_log("ERROR", "Listen failed");
    return 0;
  }
  // The acceptor polls before it accepts; a peer gone in between must not block it.
  fcntl(server_socket, F_SETFL, fcntl(server_socket, F_GETFL) | O_NONBLOCK);
  snprintf(message, sizeof message, "Listening on %s port %d", config.bind_address.c_str(), config.port);
  server_log("INFO", message);
  return 1;
}

// What is queued when the signal comes gets this long to go out: under the
// second that a shutdown may take, leaving room for the rest of it.
constexpr int SHUTDOWN_FLUSH_MS = 750;

// Runs once, on the main thread, after a shutdown signal; never returns.
// Nobody sends while holding clients_mutex, so taking it never waits behind
// a delivery.
[[noreturn]] void run_shutdown() {
  server_log("INFO", "Shutting down server...");
  send_queue_close_intake();
  send_queue_drain(SHUTDOWN_FLUSH_MS);
  acceptor_shutdown_connections();
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    // Shut down but do not close: a session thread still owns its descriptor,
    // and a closed number could be reused under it before the process ends.
    for (const client_slot& slot : clients) {
      if (slot.sock != 0) shutdown(slot.sock, SHUT_RDWR);
    }
  }
  send_queue_stop();
  close(server_socket);
  close_database();
  log_close();
  exit(0);
}

}  // namespace

void safe_strcpy(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return;
  strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

int server_main() {
  ensure_standard_descriptors();
  // Every send also passes MSG_NOSIGNAL; this covers any that might not.
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  hold_shutdown_signals(SIG_BLOCK);

  srand(static_cast<unsigned>(time(nullptr)));
  log_open("server.log");
  parse_config();
  // Without its account store the server could only answer every handshake
  // wrongly; init_database has logged why.
  if (!init_database()) return 1;
  if (!open_listening_socket()) return 1;
  server_log("INFO", "Server initialized. Waiting for connections...");
  init_lobby_room();
  if (!send_queue_start()) return 1;
  if (!install_shutdown_handlers()) {
    server_log("ERROR", "Failed to install signal handlers");
    return 1;
  }
  hold_shutdown_signals(SIG_UNBLOCK);

  while (server_running.load()) acceptor_run(server_socket, wake_pipe[0]);
  run_shutdown();
}
