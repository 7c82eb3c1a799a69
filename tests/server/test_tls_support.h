// Test support for the TLS layer: certificate pairs made by scripts/make-cert
// at test time, socket pairs, and the client's end of a session in OpenSSL.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "net/tls_stream.h"

// A descriptor closed with its owner.
class test_fd {
 public:
  explicit test_fd(int fd = -1) : fd_(fd) {}
  ~test_fd();
  test_fd(test_fd&& other) noexcept : fd_(other.release()) {}
  test_fd& operator=(test_fd&& other) noexcept;
  int get() const { return fd_; }
  int release();
  void reset();  // closes now

 private:
  int fd_;
};

// Two connected, non-blocking stream sockets; first is the server's end.
struct socket_pair {
  test_fd server;
  test_fd client;
};
socket_pair make_socket_pair();

struct cert_pair {
  std::string cert;
  std::string key;
};

// Runs scripts/make-cert for host into dir (made if missing) and returns the
// pair's paths; fails the current test (and returns empty paths) when the
// script fails.
cert_pair make_cert_pair(const std::string& dir, const std::string& host = "localhost");

// Runs a shell command line quietly; true when it exits with status 0.
bool run_quietly(const std::string& command);

// The client's end of a session over a non-blocking socket: verifies the
// server's certificate against ca_file and the name "localhost", as the
// chat client does with --ca. max_version 0 allows every version.
class tls_test_client {
 public:
  tls_test_client(int fd, const std::string& ca_file, int max_version = 0);
  ~tls_test_client();
  tls_test_client(const tls_test_client&) = delete;
  tls_test_client& operator=(const tls_test_client&) = delete;

  // One step of the handshake: 1 done, 0 waiting for the socket, -1 failed.
  int connect_step();
  // Sends all of text, waiting (bounded) for the socket; true when sent.
  bool send_all(const std::string& text, int timeout_ms = 5000);
  // Appends what can be read now to *out. Returns 1 while the session is
  // up, 0 after the server's close_notify, -1 after a failure.
  int read_available(std::string* out);
  // Sends a close_notify (once, best effort).
  void close_notify();
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Runs both handshakes until both are done (true) or one fails or
// timeout_ms passes (false), waiting on both sockets between steps.
bool pump_handshake(tls_stream& server, int server_fd, tls_test_client& client,
                    int timeout_ms = 5000);

// Waits up to timeout_ms for either fd to become readable.
void wait_readable(int fd_a, int fd_b, int timeout_ms);
