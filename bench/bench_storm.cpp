// The login storm: connect everything, then log everyone in at once.
#include "bench_storm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bench_clock.h"
#include "bench_net.h"
#include "bench_users.h"

namespace {

constexpr int64_t CONNECT_PHASE_NS = 20 * NS_PER_S;

// A non-blocking socket with a connect to 127.0.0.1:port under way, or -1.
int start_connect(int port) {
  fd_owner sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return -1;
  }
  int one = 1;
  setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int fd = sock.fd;
  sock.fd = -1;
  return fd;
}

// Opens every connection and waits until each is established or has failed
// (a failed one gets fd -1). Returns the number established.
int connect_all(int port, std::vector<bench_conn>* conns) {
  fd_owner waiting(epoll_create1(EPOLL_CLOEXEC));
  int pending = 0, connected = 0;
  for (bench_conn& conn : *conns) {
    conn_reset(&conn, start_connect(port), conn.index);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.ptr = &conn;
    if (conn.fd >= 0 && epoll_ctl(waiting.fd, EPOLL_CTL_ADD, conn.fd, &event) == 0) pending++;
  }
  const int64_t deadline = now_ns() + CONNECT_PHASE_NS;
  epoll_event events[512];
  while (pending > 0 && now_ns() < deadline) {
    const int ready = epoll_wait(waiting.fd, events, 512, 50);
    for (int i = 0; i < ready; i++) {
      bench_conn* conn = static_cast<bench_conn*>(events[i].data.ptr);
      epoll_ctl(waiting.fd, EPOLL_CTL_DEL, conn->fd, nullptr);
      pending--;
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) {
        connected++;
      } else {
        conn_close(conn);
      }
    }
  }
  for (bench_conn& conn : *conns) {
    if (conn.fd >= 0 && pending > 0) {
      // Still connecting when time ran out: a connected one has no pending
      // error and can be written to; the rest are given up.
      pollfd check{conn.fd, POLLOUT, 0};
      if (poll(&check, 1, 0) != 1 || (check.revents & (POLLERR | POLLHUP))) conn_close(&conn);
    }
  }
  return connected;
}

int send_login(bench_reader* reader, bench_conn* conn, const std::string& name) {
  char line[128];
  const int len = snprintf(line, sizeof line, "LOGIN %s %s\n", name.c_str(), BENCH_DIGEST);
  if (!conn_send(conn, line, static_cast<size_t>(len)) || !reader_watch(reader, conn)) {
    conn_close(conn);
    return 0;
  }
  return 1;
}

// Drives every TLS handshake at once; sends each LOGIN as its handshake ends.
void tls_logins(bench_reader* reader, std::vector<bench_conn>* conns,
                const std::vector<std::string>& names, const tls_client* tls, int64_t deadline) {
  std::vector<size_t> shaking;
  for (size_t i = 0; i < conns->size(); i++) {
    bench_conn* conn = &(*conns)[i];
    if (conn->fd < 0) continue;
    if (tls_attach(conn, tls)) {
      shaking.push_back(i);
    } else {
      conn_close(conn);
    }
  }
  std::vector<pollfd> waits;
  while (!shaking.empty() && now_ns() < deadline) {
    waits.clear();
    std::vector<size_t> still;
    for (size_t i : shaking) {
      bench_conn* conn = &(*conns)[i];
      int wants_write = 0;
      const int step = tls_handshake_step(conn, &wants_write);
      if (step < 0) {
        conn_close(conn);
      } else if (step > 0) {
        send_login(reader, conn, names[i]);
      } else {
        still.push_back(i);
        waits.push_back(pollfd{conn->fd, static_cast<short>(wants_write ? POLLOUT : POLLIN), 0});
      }
    }
    shaking.swap(still);
    reader_poll(reader, 0);  // answers of the first logins come in meanwhile
    if (!waits.empty()) poll(waits.data(), waits.size(), 5);
  }
  for (size_t i : shaking) conn_close(&(*conns)[i]);
}

}  // namespace

int run_storm(bench_reader* reader, int port, std::vector<bench_conn>* conns,
              const std::vector<std::string>& names, const tls_client* tls, int64_t timeout_ns,
              const storm_greeted& on_greeted, storm_outcome* outcome) {
  outcome->connected = connect_all(port, conns);
  outcome->first_sent_ns = now_ns();
  const int64_t deadline = outcome->first_sent_ns + timeout_ns;
  if (tls) {
    tls_logins(reader, conns, names, tls, deadline);
  } else {
    for (size_t i = 0; i < conns->size(); i++) {
      if ((*conns)[i].fd >= 0) send_login(reader, &(*conns)[i], names[i]);
    }
  }
  std::vector<bench_conn*> waiting;  // no greeting yet
  for (bench_conn& conn : *conns) {
    if (conn.fd >= 0) waiting.push_back(&conn);
  }
  std::vector<char> answered(conns->size(), 0);
  while (!waiting.empty() && now_ns() < deadline) {
    reader_poll(reader, 5);
    size_t kept = 0;
    for (bench_conn* conn : waiting) {
      char& seen = answered[static_cast<size_t>(conn - conns->data())];
      if (conn->authenticated && !seen) {
        seen = 1;
        outcome->last_answer_ns = now_ns();
      }
      if (conn->reply == REPLY_FULL || conn->closed ||
          (conn->reply != REPLY_NONE && conn->reply != REPLY_AUTH_OK)) {
        continue;  // refused, or the session ended
      }
      if (conn->greeted) {
        if (on_greeted) on_greeted(conn);
        continue;
      }
      waiting[kept++] = conn;
    }
    waiting.resize(kept);
  }
  for (const bench_conn& conn : *conns) {
    if (conn.authenticated && conn.reply != REPLY_FULL) {
      outcome->answered++;
    } else if (conn.reply != REPLY_NONE) {
      outcome->refused++;
    } else {
      outcome->failed++;
    }
  }
  return outcome->answered == static_cast<int>(conns->size());
}
