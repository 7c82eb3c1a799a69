// The server process: start-up order, the listening socket, and the signals
// that reopen the log or stop the server in order.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "net/core.h"
#include "net/tls.h"
#include "store/sqlite_chat_store.h"
#include "store/store_bridge.h"
#include "net/unique_fd.h"
#include "store/accounts.h"

namespace {

constexpr int LISTEN_BACKLOG = 4096;
// Descriptors beside the sessions: pending handshakes, the log, chat.db,
// epoll sets and wake descriptors, a margin.
constexpr rlim_t SPARE_DESCRIPTORS = 256;

// The console lines go to 1 and 2; a socket that got one of those numbers
// would receive them.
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

// Every session needs a descriptor, and so does every handshake still
// pending; the soft limit is raised as far as the hard limit allows.
void raise_descriptor_limit() {
  rlim_t wanted = static_cast<rlim_t>(config.max_clients) * 2 + SPARE_DESCRIPTORS;
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) {
    char message[128];
    snprintf(message, sizeof message, "Open file limit %d is below the %d that max_clients needs",
             static_cast<int>(limit.rlim_cur), static_cast<int>(wanted));
    server_log("WARN", message);
  }
}

// The signals are taken by sigwait on the main thread alone: every thread
// starts with them blocked, so none is ever interrupted by one.
sigset_t handled_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

bool listening_address(sockaddr_storage* address, socklen_t* size) {
  *address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  const uint16_t port = htons(static_cast<uint16_t>(config.port));
  if (inet_pton(AF_INET, config.bind_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    *size = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, config.bind_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    *size = sizeof *v6;
    return true;
  }
  return false;
}

// An IPv6 socket on "::" also takes IPv4 connections (as ::ffff:a.b.c.d),
// as "::" reads as every address; the system default for that varies, so
// it is set here.
bool set_listening_options(int fd, int family) {
  int on = 1;
  int off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return false;
  return family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

void log_error(const std::string& message) { server_log("ERROR", message.c_str()); }

// The listening socket, non-blocking, or an invalid one after logging why.
unique_fd open_listening_socket() {
  sockaddr_storage address {};
  socklen_t size = 0;
  if (!listening_address(&address, &size)) {
    log_error(std::string("Cannot listen on '") + config.bind_address +
              "': not a numeric IPv4 or IPv6 address");
    return unique_fd();
  }
  unique_fd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    log_error(std::string("Socket creation failed: ") + strerror(errno));
    return unique_fd();
  }
  if (!set_listening_options(fd.get(), address.ss_family)) {
    log_error("Failed to set socket options");
    return unique_fd();
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) < 0) {
    log_error("Bind failed on port " + std::to_string(config.port) + ": " + strerror(errno));
    return unique_fd();
  }
  if (listen(fd.get(), LISTEN_BACKLOG) < 0) {
    log_error("Listen failed");
    return unique_fd();
  }
  std::string message = std::string("Listening on ") + config.bind_address + " port " + std::to_string(config.port);
  server_log("INFO", message.c_str());
  return fd;
}

// The certificate and key, when set; false after logging why the start must
// stop.
bool start_tls(tls_contexts& contexts) {
  tls_start loaded = tls_start_from_settings(config.tls_cert, config.tls_key, config.require_tls);
  if (!loaded.warning.empty()) server_log("WARN", loaded.warning.c_str());
  if (!loaded.error.empty()) {
    log_error(loaded.error);
    return false;
  }
  if (loaded.context) {
    server_log("INFO", ("TLS enabled (" + loaded.context->subject() + ")").c_str());
    contexts.replace(loaded.context);
  }
  return true;
}

// A rotated log is reopened; a renewed certificate is taken for new
// connections, while a bad pair keeps the old one.
void reload(tls_contexts& contexts) {
  log_reopen();
  if (config.tls_cert.empty()) return;
  std::string error;
  if (!contexts.reload(config.tls_cert, config.tls_key, &error)) {
    log_error(error);
    return;
  }
  server_log("INFO", "TLS certificate reloaded");
}

// The kept rooms come back as they were, with their latest lines; every
// line said from now on is stored.
void restore_rooms(server_core& core, store_bridge& bridge) {
  for (auto& [record, lines] : bridge.kept_rooms(config.history_lines)) {
    core.rooms().restore(record);
    if (std::shared_ptr<room> kept = core.rooms().find(record.name)) kept->restore_history(lines);
  }
  core.rooms().attach_history(&bridge);
  core.world().store = &bridge;
}

constexpr int PRUNE_EVERY_SECONDS = 3600;  // old history and expired messages go this often

// Waits for the signals: SIGHUP reloads and goes on; SIGINT or SIGTERM
// returns. Once an hour the store drops what is past its time.
void wait_for_stop(const sigset_t& signals, tls_contexts& contexts, store_bridge& bridge) {
  bridge.prune(config.history_days);
  for (;;) {
    timespec hour {PRUNE_EVERY_SECONDS, 0};
    int signal_number = sigtimedwait(&signals, nullptr, &hour);
    if (signal_number < 0) {
      if (errno == EAGAIN) bridge.prune(config.history_days);
      continue;
    }
    if (signal_number == SIGHUP) {
      reload(contexts);
      continue;
    }
    return;
  }
}

}  // namespace

void safe_strcpy(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return;
  strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

int server_main() {
  ensure_standard_descriptors();
  signal(SIGPIPE, SIG_IGN);
  const sigset_t signals = handled_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The log is the operator's only witness: without it the server does not start.
  if (!log_open("server.log")) return 1;
  parse_config();
  std::string refusal;
  if (!config_check_start(&refusal)) {
    server_log("ERROR", refusal.c_str());
    log_close();
    return 1;
  }
  raise_descriptor_limit();
  // Without its account store the server could only answer every handshake
  // wrongly.
  std::string store_error;
  if (!accounts_open(&store_error)) {
    log_error(store_error);
    log_close();
    return 1;
  }
  unique_fd listening = open_listening_socket();
  if (!listening.valid()) return 1;
  server_log("INFO", "Server initialized. Waiting for connections...");
  std::unique_ptr<sqlite_chat_store> chat_db = sqlite_chat_store::open("chat.db");
  if (!chat_db) {
    log_close();
    return 1;
  }
  int status = 0;
  {
    server_core core(config.threads, config.auth_threads, config.history_lines);
    store_bridge bridge(*chat_db, core.accounts_pool());
    restore_rooms(core, bridge);
    if (!start_tls(core.tls())) return 1;
    server_log("INFO", "Default room 'lobby' initialized");
    if (!core.start(std::move(listening))) {
      server_log("ERROR", "Failed to start the event loops");
      status = 1;
    } else {
      wait_for_stop(signals, core.tls(), bridge);
      server_log("INFO", "Shutting down server...");
      core.shutdown();
      bridge.stop();
    }
  }
  accounts_close();
  log_close();
  return status;
}
