// TLS sessions of the benchmark's connections, and sends and receives that
// work the same over TLS and plain sockets.
#include "bench_tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bench_clock.h"
#include "bench_reader.h"

// Gives connections an optional TLS session and hides it behind conn_send, conn_receive and
// conn_close, which fall back to plain socket calls when conn->tls is empty. A context is opened
// once, tls_attach makes a session from it, and the handshake is then driven either step by step
// from an event loop or to its end by tls_handshake. Handshake steps, sends and receives take the
// session's lock, and the socket is non-blocking so that none of them sleeps inside OpenSSL while
// holding it.
tls_client::~tls_client() { SSL_CTX_free(ctx); }

// Frees the session but leaves the socket open, since SSL_set_fd does not take ownership;
// conn_close closes it.
tls_link::~tls_link() { SSL_free(ssl); }

int tls_client_open(tls_client* client) {
  client->ctx = SSL_CTX_new(TLS_client_method());
  if (!client->ctx) return 0;
  SSL_CTX_set_min_proto_version(client->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(client->ctx, SSL_VERIFY_NONE, nullptr);
  // A session is never resumed: every handshake of a storm is a full one.
  SSL_CTX_set_session_cache_mode(client->ctx, SSL_SESS_CACHE_OFF);
  return 1;
}

// The session moves into conn only once it is complete. On failure the descriptor stays open and
// is the caller's to close.
int tls_attach(bench_conn* conn, const tls_client* client) {
  const int flags = fcntl(conn->fd, F_GETFL);
  if (flags < 0 || fcntl(conn->fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
  auto link = std::make_unique<tls_link>();
  link->ssl = SSL_new(client->ctx);
  if (!link->ssl || SSL_set_fd(link->ssl, conn->fd) != 1) return 0;
  SSL_set_tlsext_host_name(link->ssl, "localhost");
  SSL_set_connect_state(link->ssl);
  conn->tls = std::move(link);
  return 1;
}

int tls_handshake_step(bench_conn* conn, int* wants_write) {
  std::lock_guard<std::mutex> guard(conn->tls->lock);
  const int done = SSL_do_handshake(conn->tls->ssl);
  if (done == 1) return 1;
  const int error = SSL_get_error(conn->tls->ssl, done);
  // SSL_get_error also looks at the thread's error queue, so an entry left by one connection could
  // make another's plain "want read" look like a failure.
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    *wants_write = error == SSL_ERROR_WANT_WRITE;
    return 0;
  }
  return -1;
}

int tls_handshake(bench_conn* conn, int timeout_ms) {
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * NS_PER_MS;
  for (;;) {
    int wants_write = 0;
    const int step = tls_handshake_step(conn, &wants_write);
    if (step != 0) return step > 0;
    // Rounds down to whole milliseconds, so with less than 1 ms left it gives up.
    const int64_t left_ms = (deadline - now_ns()) / NS_PER_MS;
    if (left_ms <= 0) return 0;
    pollfd ready{conn->fd, static_cast<short>(wants_write ? POLLOUT : POLLIN), 0};
    // The result is not needed: the next step finds out whether the socket is ready, and the check
    // above ends the wait.
    poll(&ready, 1, static_cast<int>(left_ms));
  }
}

namespace {

constexpr int WRITE_WAIT_MS = 1000;

int tls_send(tls_link* link, int fd, const char* data, size_t len) {
  // Held through all retries, so no other call on this session comes between them; a receive on
  // the same connection waits meanwhile.
  std::lock_guard<std::mutex> guard(link->lock);
  const int64_t deadline = now_ns() + WRITE_WAIT_MS * NS_PER_MS;
  for (;;) {
    const int sent = SSL_write(link->ssl, data, static_cast<int>(len));
    if (sent > 0) return static_cast<size_t>(sent) == len;
    const int error = SSL_get_error(link->ssl, sent);
    ERR_clear_error();
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return 0;
    if (now_ns() >= deadline) return 0;
    // The same call is repeated with the same bytes, as OpenSSL asks.
    pollfd ready{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    // Short waits, so that the deadline is looked at about every 10 ms.
    poll(&ready, 1, 10);
  }
}

// Gathers record after record until OpenSSL wants the socket or the buffer is full. With records
// of 100 and 50 bytes waiting it returns 150, and the next call returns -1.
long tls_receive(tls_link* link, char* buffer, size_t size) {
  std::lock_guard<std::mutex> guard(link->lock);
  size_t got = 0;
  while (got < size) {
    const int n = SSL_read(link->ssl, buffer + got, static_cast<int>(size - got));
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    const int error = SSL_get_error(link->ssl, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
    return got > 0 ? static_cast<long>(got) : 0;  // the end shows on the next call
  }
  return got > 0 ? static_cast<long>(got) : -1;
}

}  // namespace

int conn_send(bench_conn* conn, const char* data, size_t len) {
  if (conn->fd < 0) return 0;
  if (conn->tls) return tls_send(conn->tls.get(), conn->fd, data, len);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send is
    // reported as failure and the rest is not sent.
    sent = send(conn->fd, data, len, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(len) ? 1 : 0;
}

long conn_receive(bench_conn* conn, char* buffer, size_t size) {
  if (conn->tls) return tls_receive(conn->tls.get(), buffer, size);
  const ssize_t got = recv(conn->fd, buffer, size, MSG_DONTWAIT);
  if (got > 0) return got;
  // An interrupted call counts as nothing ready, not as the end of the stream.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
  return 0;
}

// No other thread may still be using the connection, as the session's lock goes with it. A second
// call does nothing, because fd is then -1.
void conn_close(bench_conn* conn) {
  conn->tls.reset();
  if (conn->fd >= 0) close(conn->fd);
  conn->fd = -1;
}
