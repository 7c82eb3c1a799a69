// The connection to the server: bounded connect, TLS, buffered output, non-blocking input.
#include "net/link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace {

using steady = std::chrono::steady_clock;

// A dead peer is found within about a minute and a half of silence.
constexpr int keepalive_idle_s = 60;
// Three probes ten seconds apart follow the idle minute: 60 + 3 * 10 = 90 seconds.
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 3;

// Clamped at 0, because poll takes a negative timeout as "wait without end". The cast cuts
// fractions, so under a millisecond left counts as expired.
int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline, through the caller's waiter.
short wait_until(const link_waiter& wait, int fd, short events, steady::time_point deadline) {
  // The waiter may come back with 0 before the time is up, after serving a key press for instance,
  // so each round waits again for what is left.
  for (;;) {
    int left = remaining_ms(deadline);
    if (left == 0) return 0;
    short seen = wait(fd, events, left);
    if (seen) return seen;
  }
}

void tune_socket(int fd) {
  int on = 1;
  // A line typed right after another goes at once, not behind a delayed ACK.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_s, sizeof keepalive_idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_s, sizeof keepalive_interval_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto v4 = reinterpret_cast<const sockaddr_in*>(address);
    // In host order the first byte of an IPv4 address is the top one, so the whole 127 network
    // matches.
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    auto v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // A mapped IPv4 address sits in bytes 12 to 15, so byte 12 is its first number.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// One address: returns the connected socket or -1 with errno's reason in *error.
int connect_one(const addrinfo* address, const link_waiter& wait, steady::time_point deadline,
                int* error) {
  // Non-blocking from the start, so that connect returns at once and the waiting happens in the
  // caller's waiter.
  int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  address->ai_protocol);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  // The socket turns writable when the attempt ends, well or badly; only SO_ERROR tells which.
  short seen = wait_until(wait, fd, POLLOUT, deadline);
  // Stays ETIMEDOUT when the wait saw nothing, since getsockopt is then skipped.
  int status = ETIMEDOUT;
  socklen_t length = sizeof status;
  if (seen && getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0) status = errno;
  if (status == 0) return fd;
  *error = status;
  ::close(fd);
  return -1;
}

// OpenSSL's most recent reason, or fallback when it has none.
std::string openssl_reason(const char* fallback) {
  // Takes one entry from OpenSSL's error queue and clears the others, so that a later failure is
  // not explained by a stale one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// Returns 0 for a failed poll (a signal came, say) as for a timeout; wait_until then tries again
// until its deadline. The result may hold POLLERR or POLLHUP, which poll reports unasked.
short wait_for_fd(int fd, short events, int timeout_ms) {
  pollfd ready = {fd, events, 0};
  int n = poll(&ready, 1, timeout_ms);
  return n > 0 ? ready.revents : 0;
}

bool server_link::connect_any(const link_target& target, const link_waiter& wait,
                              link_failure* failure, std::string& reason) {
  char service[8];
  snprintf(service, sizeof service, "%d", target.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  int resolved = getaddrinfo(target.host, service, &hints, &addresses);
  if (resolved != 0) {
    *failure = link_failure::unknown_host;
    // EAI_SYSTEM means that the real reason is in errno.
    reason = resolved == EAI_SYSTEM ? strerror(errno) : gai_strerror(resolved);
    return false;
  }
  // All addresses share this deadline, which starts after the lookup: if the first takes 7 of the
  // 10 seconds, the others have 3 left.
  auto deadline = steady::now() + std::chrono::milliseconds(connect_timeout_ms);
  int error = ETIMEDOUT;
  // The first address that connects ends the loop. When none does, error holds the reason of the
  // last one tried.
  for (addrinfo* a = addresses; a && fd_ < 0 && remaining_ms(deadline) > 0; a = a->ai_next) {
    fd_ = connect_one(a, wait, deadline, &error);
    // Judged by the address that was reached, not by the host name; it must be read before
    // freeaddrinfo.
    if (fd_ >= 0) peer_loopback_ = is_loopback(a->ai_addr);
  }
  freeaddrinfo(addresses);
  if (fd_ >= 0) {
    tune_socket(fd_);
    return true;
  }
  *failure = link_failure::connect;
  reason = strerror(error);
  return false;
}

// Needs fd_ connected. Failures count as tls_handshake unless the certificate check sets
// tls_verify; open() does the cleaning up.
bool server_link::start_tls(const link_target& target, const link_waiter& wait,
                            link_failure* failure, std::string& reason) {
  *failure = link_failure::tls_handshake;
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!context_) {
    reason = openssl_reason("no TLS context");
    return false;
  }
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a certificate that does not verify makes SSL_connect itself fail, so no
  // line is sent to such a server.
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  bool trusted = target.ca_file && *target.ca_file
                     ? SSL_CTX_load_verify_locations(context_.get(), target.ca_file, nullptr) == 1
                     : SSL_CTX_set_default_verify_paths(context_.get()) == 1;
  if (!trusted) {
    reason = std::string("cannot read ") + (target.ca_file && *target.ca_file ? target.ca_file : "the system's certificates") +
             ": " + openssl_reason("unknown reason");
    return false;
  }
  // A write that could not finish is repeated from out_, which queue_line may have moved or grown
  // meanwhile; without the moving-buffer mode OpenSSL would refuse the repeat. Partial writes let
  // flush count what has gone.
  SSL_CTX_set_mode(context_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  tls_.reset(SSL_new(context_.get()));
  if (!tls_ || SSL_set_fd(tls_.get(), fd_) != 1) {
    reason = openssl_reason("no TLS session");
    return false;
  }
  // An address is checked as an address; a name is checked and sent as SNI.
  unsigned char address[sizeof(in6_addr)];
  bool literal = inet_pton(AF_INET, target.host, address) == 1 || inet_pton(AF_INET6, target.host, address) == 1;
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_.get()), target.host);
  } else {
    SSL_set_tlsext_host_name(tls_.get(), target.host);
    SSL_set1_host(tls_.get(), target.host);
  }
  // A fresh deadline, so the handshake has its full ten seconds however long the connect took.
  auto deadline = steady::now() + std::chrono::milliseconds(connect_timeout_ms);
  for (;;) {
    int result = SSL_connect(tls_.get());
    if (result == 1) break;
    int error = SSL_get_error(tls_.get(), result);
    // 0 stands for a real failure; the other two only mean that the socket is not ready yet.
    short want = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    // After a timeout want is still set, which is how the branches below tell it from a failure.
    if (want && wait_until(wait, fd_, want, deadline)) continue;
    // This is also X509_V_OK when the handshake broke off before any certificate was checked, so
    // such failures go on to the other branches.
    long verified = SSL_get_verify_result(tls_.get());
    if (verified != X509_V_OK) {
      *failure = link_failure::tls_verify;
      reason = X509_verify_cert_error_string(verified);
    } else if (want) {
      reason = "the TLS handshake timed out";
    } else {
      reason = openssl_reason(error == SSL_ERROR_SYSCALL ? "the server closed the connection" : "handshake failed");
    }
    return false;
  }
  tls_version_ = SSL_get_version(tls_.get());
  // OpenSSL names them "TLSv1.3"; people read "TLS 1.3".
  if (tls_version_.rfind("TLSv", 0) == 0) tls_version_ = "TLS " + tls_version_.substr(4);
  return true;
}

bool server_link::open(const link_target& target, const link_waiter& wait, link_failure* failure,
                       std::string& reason) {
  // Drops the old session's TLS state and unsent output, so nothing queued for it reaches the new
  // one.
  close();
  *failure = link_failure::none;
  reason.clear();
  if (!connect_any(target, wait, failure, reason)) return false;
  if (target.tls && !start_tls(target, wait, failure, reason)) {
    // The socket is already connected here and would otherwise stay open; close() leaves failure
    // and reason as they were set.
    close();
    return false;
  }
  return true;
}

bool server_link::queue_line(const char* text, size_t length) {
  // Only unsent bytes count, plus one for the line end; reaching link_output_max exactly is still
  // allowed.
  if (out_.size() - out_sent_ + length + 1 > link_output_max) return false;
  // What has gone is dropped before the buffer grows, so it stays bounded.
  if (out_sent_ > 0 && out_sent_ * 2 >= out_.size()) {
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  out_.append(text, length);
  out_.push_back('\n');
  return true;
}

ssize_t server_link::plain_send(const char* data, size_t length) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
  // default end the client.
  ssize_t sent = send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return sent;
  // 0 means "try again later" and keeps the bytes queued; -1 means the connection is lost.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// True means only that the connection has not failed. Output may remain, and poll_events then asks
// for POLLOUT so that the caller knows when to call again.
bool server_link::flush() {
  if (fd_ < 0) return false;
  while (has_output()) {
    const char* data = out_.data() + out_sent_;
    size_t length = out_.size() - out_sent_;
    ssize_t sent;
    if (tls_) {
      tls_wants_write_ = false;
      // The cast to int fits, as queue_line keeps the unsent part within 1 MiB.
      int result = SSL_write(tls_.get(), data, static_cast<int>(length));
      if (result <= 0) {
        int error = SSL_get_error(tls_.get(), result);
        if (error == SSL_ERROR_WANT_WRITE) tls_wants_write_ = true;
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
        return true;
      }
      sent = result;
    } else {
      sent = plain_send(data, length);
      if (sent < 0) return false;
      if (sent == 0) return true;
    }
    // A short write just moves the mark: if 300 of 1000 bytes went, the next round starts at byte
    // 300.
    out_sent_ += static_cast<size_t>(sent);
  }
  out_.clear();
  out_sent_ = 0;
  return true;
}

ssize_t server_link::receive(char* buffer, size_t size) {
  if (fd_ < 0) return -1;
  if (!tls_) {
    // A result of 0 from recv is the peer's orderly close. It is returned as -1 like an error,
    // because 0 here means that nothing has come yet.
    ssize_t got = recv(fd_, buffer, size, MSG_DONTWAIT);
    if (got > 0) return got;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
  }
  int result = SSL_read(tls_.get(), buffer, static_cast<int>(size));
  if (result > 0) return result;
  int error = SSL_get_error(tls_.get(), result);
  if (error == SSL_ERROR_WANT_READ) return 0;
  // TLS may have to write before it can read on; the flag makes poll_events ask for POLLOUT too.
  if (error == SSL_ERROR_WANT_WRITE) {
    tls_wants_write_ = true;
    return 0;
  }
  return -1;
}

short server_link::poll_events() const {
  short events = POLLIN;
  // An idle socket is nearly always writable, so asking for POLLOUT without need would make poll
  // return at once, over and over.
  if (has_output() || tls_wants_write_) events |= POLLOUT;
  return events;
}

void server_link::close() {
  if (tls_) {
    // A close notice if the socket takes it now; a peer that has gone is no reason to wait.
    SSL_shutdown(tls_.get());
    // Errors left by the shutdown must not show up as the reason of the next connection's failure.
    ERR_clear_error();
  }
  // The session goes before the socket it is attached to.
  tls_.reset();
  context_.reset();
  tls_wants_write_ = false;
  tls_version_.clear();
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() skip the descriptor, whose number may be in use again by then, and
  // makes flush and receive report failure until the next open.
  fd_ = -1;
  out_.clear();
  out_sent_ = 0;
}
