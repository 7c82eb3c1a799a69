// The login storm: connect everything, then log everyone in at once.
#include "bench_storm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bench_clock.h"
#include "bench_net.h"
#include "bench_users.h"

namespace {

// A non-blocking socket with a connect to 127.0.0.1:port under way, or -1.
int start_connect(int port) {
  fd_owner sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket EINPROGRESS is the normal answer; setup_advance reads the real result
  // later.
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return -1;
  }
  int one = 1;
  setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int fd = sock.fd;
  // Hands the descriptor to the caller; the owner is left with nothing to close.
  sock.fd = -1;
  return fd;
}

// How far one connection has come before its LOGIN is out.
enum storm_stage : char { STAGE_CONNECTING, STAGE_SHAKING, STAGE_SENT, STAGE_DROPPED };

// The connections being set up: an epoll set over those still connecting or
// shaking hands, and each one's stage.
struct storm_setup {
  fd_owner epoll;
  // Runs parallel to conns; the same index travels in each epoll event's data.u64.
  std::vector<storm_stage> stage;
  int active = 0;  // connections in the epoll set
  bench_reader* reader = nullptr;
  // Must not be resized during the storm: sent holds pointers into it, and collect_answers turns
  // them back into indexes.
  std::vector<bench_conn>* conns = nullptr;
  const std::vector<std::string>* names = nullptr;
  const tls_client* tls = nullptr;
  storm_outcome* outcome = nullptr;
  std::vector<bench_conn*> sent;  // LOGIN sent, greeting awaited
};

// Call once per connection, and only while it is in the epoll set, or active no longer matches the
// set and the storm's loop ends early or runs to its deadline. The descriptor is removed before it
// is closed; with STAGE_SENT it stays open for the reader.
void setup_leave(storm_setup* setup, size_t i, storm_stage stage) {
  epoll_ctl(setup->epoll.fd, EPOLL_CTL_DEL, (*setup->conns)[i].fd, nullptr);
  setup->active--;
  setup->stage[i] = stage;
  if (stage == STAGE_DROPPED) conn_close(&(*setup->conns)[i]);
}

// Zero means not yet set, so only the first call counts. Over TLS that is the first handshake
// step, otherwise the first LOGIN.
void mark_first(storm_outcome* outcome) {
  if (outcome->first_sent_ns == 0) outcome->first_sent_ns = now_ns();
}

// The LOGIN line, and the connection handed to the main reader.
void setup_send_login(storm_setup* setup, size_t i) {
  bench_conn* conn = &(*setup->conns)[i];
  // Leaves the setup set before the reader takes over, so that two epoll sets do not act on the
  // same socket.
  setup_leave(setup, i, STAGE_SENT);
  char line[128];
  const int len =
      snprintf(line, sizeof line, "LOGIN %s %s\n", (*setup->names)[i].c_str(), BENCH_DIGEST);
  mark_first(setup->outcome);
  if (!conn_send(conn, line, static_cast<size_t>(len)) || !reader_watch(setup->reader, conn)) {
    // Closed directly: setup_leave has already run for this connection, and a second call would
    // lower active twice.
    conn_close(conn);
    setup->stage[i] = STAGE_DROPPED;
    return;
  }
  setup->sent.push_back(conn);
}

// Takes one handshake step and acts on it: done sends the LOGIN, failed drops the connection,
// unfinished waits for the socket again.
void setup_shake(storm_setup* setup, size_t i) {
  bench_conn* conn = &(*setup->conns)[i];
  mark_first(setup->outcome);
  int wants_write = 0;
  const int step = tls_handshake_step(conn, &wants_write);
  if (step > 0) {
    setup_send_login(setup, i);
  } else if (step < 0) {
    setup_leave(setup, i, STAGE_DROPPED);
  } else {
    epoll_event event{};
    // Waits only for the direction TLS asked for. A connected socket is nearly always writable, so
    // keeping EPOLLOUT while waiting for the server's bytes would wake the loop without end.
    event.events = wants_write ? EPOLLOUT : EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(setup->epoll.fd, EPOLL_CTL_MOD, conn->fd, &event);
  }
}

// A connection became writable (connected) or readable (handshake data).
void setup_advance(storm_setup* setup, size_t i) {
  bench_conn* conn = &(*setup->conns)[i];
  if (setup->stage[i] == STAGE_SHAKING) {
    setup_shake(setup, i);
    return;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // A failed connect also makes the socket ready; SO_ERROR tells the two apart, for example with
  // ECONNREFUSED.
  if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    setup_leave(setup, i, STAGE_DROPPED);
    return;
  }
  // Counted before TLS starts, so a connection whose handshake fails later is in both connected
  // and failed.
  setup->outcome->connected++;
  if (!setup->tls) {
    setup_send_login(setup, i);
  } else if (!tls_attach(conn, setup->tls)) {
    setup_leave(setup, i, STAGE_DROPPED);
  } else {
    setup->stage[i] = STAGE_SHAKING;
    // The client speaks first and the socket has just become writable, so the first step need not
    // wait for another event.
    setup_shake(setup, i);
  }
}

// Starts every connect at once.
void setup_start(storm_setup* setup, int port) {
  setup->epoll.fd = epoll_create1(EPOLL_CLOEXEC);
  // Starting from STAGE_DROPPED, a connect that fails at once needs no further marking and the
  // final sweep passes over it.
  setup->stage.assign(setup->conns->size(), STAGE_DROPPED);
  for (size_t i = 0; i < setup->conns->size(); i++) {
    bench_conn* conn = &(*setup->conns)[i];
    conn_reset(conn, start_connect(port), conn->index);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    if (conn->fd >= 0 && epoll_ctl(setup->epoll.fd, EPOLL_CTL_ADD, conn->fd, &event) == 0) {
      setup->stage[i] = STAGE_CONNECTING;
      setup->active++;
    } else {
      conn_close(conn);
    }
  }
}

void setup_poll(storm_setup* setup) {
  epoll_event events[512];
  // Takes at most 512 events and waits up to 1 ms; sockets left over are reported again next time.
  // An error gives -1 and the loop below does nothing.
  const int ready = epoll_wait(setup->epoll.fd, events, 512, 1);
  for (int k = 0; k < ready; k++) setup_advance(setup, static_cast<size_t>(events[k].data.u64));
}

// Takes the answers seen so far off the list of LOGINs sent.
void collect_answers(storm_setup* setup, std::vector<char>* answered,
                     const storm_greeted& on_greeted) {
  size_t kept = 0;
  for (bench_conn* conn : setup->sent) {
    char& seen = (*answered)[static_cast<size_t>(conn - setup->conns->data())];
    // Each success is timed once, when this loop first sees it, so last_answer_ns ends as the time
    // of the latest one.
    if (conn->authenticated && !seen) {
      seen = 1;
      setup->outcome->last_answer_ns = now_ns();
    }
    // Tested before greeted, so on_greeted is not called for a full server or a session that has
    // already closed.
    if (conn->reply == REPLY_FULL || conn->closed ||
        (conn->reply != REPLY_NONE && conn->reply != REPLY_AUTH_OK)) {
      continue;  // refused, or the session ended
    }
    if (conn->greeted) {
      if (on_greeted) on_greeted(conn);
      continue;
    }
    // Compacts the list in place: kept cannot pass the read position, so nothing unread is
    // overwritten. With A, B, C and B greeted, C moves to slot 1 and the list shrinks to 2.
    setup->sent[kept++] = conn;
  }
  setup->sent.resize(kept);
}

}  // namespace

// Alternates between advancing the setups, reading replies and sorting them, until no connection
// is being set up and no LOGIN awaits its greeting, or the deadline passes. names needs an entry
// for each connection, and outcome must start zeroed because its counts are added to.
int run_storm(bench_reader* reader, int port, std::vector<bench_conn>* conns,
              const std::vector<std::string>& names, const tls_client* tls, int64_t timeout_ns,
              const storm_greeted& on_greeted, storm_outcome* outcome) {
  storm_setup setup;
  setup.reader = reader;
  setup.conns = conns;
  setup.names = &names;
  setup.tls = tls;
  setup.outcome = outcome;
  const int64_t deadline = now_ns() + timeout_ns;
  setup_start(&setup, port);
  std::vector<char> answered(conns->size(), 0);
  while ((setup.active > 0 || !setup.sent.empty()) && now_ns() < deadline) {
    if (setup.active > 0) setup_poll(&setup);
    // While setups remain the reader does not wait, as that would hold up handshakes; setup_poll
    // does the short sleep instead.
    reader_poll(reader, setup.active > 0 ? 0 : 5);
    collect_answers(&setup, &answered, on_greeted);
  }
  // Past the deadline, connections still connecting or shaking hands are closed here. Those with a
  // LOGIN out stay open and watched.
  for (size_t i = 0; i < conns->size(); i++) {
    if (setup.stage[i] == STAGE_CONNECTING || setup.stage[i] == STAGE_SHAKING) {
      setup_leave(&setup, i, STAGE_DROPPED);
    }
  }
  for (const bench_conn& conn : *conns) {
    // Each connection lands in exactly one count, so the three add up to conns->size(). One that
    // was authenticated and then told the server is full counts as refused.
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
