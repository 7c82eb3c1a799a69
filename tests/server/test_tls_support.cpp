// Test support for the TLS layer: certificates, socket pairs, the client's end.
#include "test_tls_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

test_fd::~test_fd() { reset(); }

// Closes the descriptor held so far, then takes over the other's and leaves that one at -1.
// Without the self check, assigning an object to itself would close the descriptor it is meant to
// keep.
test_fd& test_fd::operator=(test_fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int test_fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void test_fd::reset() {
  // -1 means nothing is owned, so a reset after release(), or the destructor after a reset, closes
  // nothing.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

socket_pair make_socket_pair() {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
  }
  return socket_pair{test_fd(fds[0]), test_fd(fds[1])};
}

bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

cert_pair make_cert_pair(const std::string& dir, const std::string& host) {
  if (!run_quietly(std::string(MAKE_CERT_SCRIPT) + " '" + dir + "' '" + host + "'")) {
    ADD_FAILURE() << "make-cert failed for " << dir;
    return {};
  }
  return cert_pair{dir + "/cert.pem", dir + "/key.pem"};
}

tls_test_client::tls_test_client(int fd, const std::string& ca_file, int max_version) : fd_(fd) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
    ADD_FAILURE() << "cannot load CA file " << ca_file;
  }
  ssl_ = SSL_new(ctx_);
  // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and the caller's
  // test_fd closes it.
  SSL_set_fd(ssl_, fd);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  // The call above only sends the name to the server; this one makes a certificate for another
  // name fail verification.
  SSL_set1_host(ssl_, "localhost");
  SSL_set_connect_state(ssl_);
}

tls_test_client::~tls_test_client() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

int tls_test_client::connect_step() {
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
  // could turn a plain wait into a failure.
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return 1;
  const int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
  ERR_clear_error();
  return -1;
}

bool tls_test_client::send_all(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t sent = 0;
  while (sent < text.size()) {
    size_t written = 0;
    ERR_clear_error();
    // OpenSSL wants a write that had to wait repeated with the same data; sent moves only after a
    // success, so the retry passes the same pointer and length.
    const int ret = SSL_write_ex(ssl_, text.data() + sent, text.size() - sent, &written);
    if (ret == 1) {
      sent += written;
      continue;
    }
    if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_WRITE) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd waiting{fd_, POLLOUT, 0};
    poll(&waiting, 1, 100);
  }
  return true;
}

int tls_test_client::read_available(std::string* out) {
  char buffer[4096];
  for (;;) {
    size_t got = 0;
    ERR_clear_error();
    const int ret = SSL_read_ex(ssl_, buffer, sizeof buffer, &got);
    if (ret == 1) {
      out->append(buffer, got);
      continue;
    }
    const int code = SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 1;
    ERR_clear_error();
    // Text read before the end has already been appended to *out, whether the result is 0 or -1.
    return code == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
}

void tls_test_client::close_notify() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void wait_readable(int fd_a, int fd_b, int timeout_ms) {
  // poll skips a negative descriptor, so callers pass -1 as fd_b to wait for one socket only.
  pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
  poll(fds, 2, timeout_ms);
}

bool pump_handshake(tls_stream& server, int server_fd, tls_test_client& client, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const tls_stream::io server_step = server.handshake();
    const int client_step = client.connect_step();
    // Both sides must report done in the same pass, so a side that finished earlier is stepped
    // again. In TLS 1.3 the first pass typically sends the ClientHello, the second the server's
    // flight and the client's Finished, and the third completes the server.
    if (server_step == tls_stream::io::ok && client_step == 1) return true;
    if (server_step == tls_stream::io::error || server_step == tls_stream::io::closed ||
        client_step < 0) {
      return false;
    }
    wait_readable(server_fd, client.fd(), 100);
  }
  return false;
}
