// The one connection to the server: bounded non-blocking connect, optional
// TLS with verification, an output buffer written as the socket allows, and
// non-blocking receives. Used by one thread only (the client has one).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include <openssl/ssl.h>

// How long a connect (all addresses together) and, apart, a TLS handshake may take.
constexpr int connect_timeout_ms = 10000;
// The most that waits unsent; a line that would pass it is refused.
constexpr size_t link_output_max = 1 << 20;

// Waits until fd shows one of events or timeout_ms pass, and returns the
// events seen (0 when none came in time). The client's loop passes one that
// serves the terminal and the signals meanwhile; it may return 0 early.
using link_waiter = std::function<short(int fd, short events, int timeout_ms)>;

// The waiter that only polls fd.
short wait_for_fd(int fd, short events, int timeout_ms);

// Why a link did not open.
enum class link_failure {
  none,
  unknown_host,   // the resolver found no address: "Unknown host NAME: reason"
  connect,        // no address took the connection in time: "Could not connect to ..."
  tls_verify,     // the certificate was refused: "Certificate verify failed: reason"
  tls_handshake,  // the TLS handshake failed otherwise
};

struct link_target {
  const char* host;     // name or address, no brackets
  int port;
  bool tls;
  const char* ca_file;  // PEM file of trusted certificates, or empty for the system's
};

struct ssl_context_free {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct ssl_session_free {
  void operator()(SSL* session) const { SSL_free(session); }
};

class server_link {
 public:
  server_link() = default;
  server_link(const server_link&) = delete;
  server_link& operator=(const server_link&) = delete;
  ~server_link() { close(); }

  // Connects to target within connect_timeout_ms, then (with tls) makes the
  // TLS handshake and verifies the server's chain and host name within as
  // long again. On failure returns false with the kind in *failure and the
  // reason (the system's, the resolver's or OpenSSL's) in reason; nothing
  // has been sent but a TLS hello then. Closes an earlier connection first.
  bool open(const link_target& target, const link_waiter& wait, link_failure* failure,
            std::string& reason);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool uses_tls() const { return tls_ != nullptr; }
  // "TLS 1.3", "TLS 1.2" or empty for plain text.
  const std::string& tls_version() const { return tls_version_; }
  // True when the peer's address is 127.0.0.0/8 or ::1.
  bool peer_is_loopback() const { return peer_loopback_; }

  // Appends text and "\n" to the output. Returns false (nothing appended)
  // when the output would pass link_output_max.
  bool queue_line(const char* text, size_t length);
  bool has_output() const { return out_.size() > out_sent_; }
  // Writes what the socket takes now, never waiting. Returns false when
  // the connection failed.
  bool flush();

  // Reads what is there now into buffer. Returns the bytes read, 0 when
  // nothing is there yet, -1 when the connection ended or failed.
  ssize_t receive(char* buffer, size_t size);

  // The poll events the link needs: POLLIN always, POLLOUT while output
  // waits or TLS asks for it.
  short poll_events() const;

  // Closes the connection (with a TLS close notice when TLS is up) and
  // drops unsent output. Idempotent.
  void close();

 private:
  bool connect_any(const link_target& target, const link_waiter& wait, link_failure* failure,
                   std::string& reason);
  bool start_tls(const link_target& target, const link_waiter& wait, link_failure* failure,
                 std::string& reason);
  ssize_t plain_send(const char* data, size_t length);

  int fd_ = -1;  // the socket, owned (closed by close()); non-blocking
  std::unique_ptr<SSL_CTX, ssl_context_free> context_;  // while TLS is up
  std::unique_ptr<SSL, ssl_session_free> tls_;          // while TLS is up, on fd_
  bool tls_wants_write_ = false;  // the last TLS call needs the socket writable
  bool peer_loopback_ = false;
  std::string tls_version_;
  std::string out_;        // bytes queued; those before out_sent_ have gone
  size_t out_sent_ = 0;
};
