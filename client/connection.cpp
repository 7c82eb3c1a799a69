// Connects through the resolver, sends whole lines and waits, bounded, for the handshake reply.
#include "connection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

void report_error(const char* what, const char* reason) {
  fprintf(stderr, "\033[31mError: %s (%s)\033[0m\n", what, reason);
}

// Never negative, because poll takes a negative timeout as "wait forever". Part milliseconds are
// cut off, so 0.7 ms left counts as 0.
int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Tries the resolved addresses in order, IPv4 or IPv6, and stops at the first that connects. The
// caller owns the returned descriptor; -1 comes after the error has been printed.
int connect_to_server(const char* host, int port) {
  char service[8];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* addresses = nullptr;
  int resolved = getaddrinfo(host, service, &hints, &addresses);
  if (resolved != 0) {
    report_error("Invalid address", gai_strerror(resolved));
    return -1;
  }
  int sock = -1;
  // Kept apart so that a connect failure is the one reported, even if a later address fails at
  // creating its socket.
  int socket_error = 0, connect_error = 0;
  for (struct addrinfo* a = addresses; a && sock < 0; a = a->ai_next) {
    sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock < 0) {
      socket_error = errno;
      continue;
    }
    if (connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
      // Saved before close, which may change errno. Setting sock back to -1 is what lets the loop
      // go on to the next address.
      connect_error = errno;
      close(sock);
      sock = -1;
    }
  }
  freeaddrinfo(addresses);
  if (sock >= 0) return sock;
  if (connect_error) {
    report_error("Connection failed", strerror(connect_error));
  } else {
    report_error("Failed to create socket", strerror(socket_error));
  }
  return -1;
}

int send_line(int sock, const char* text, size_t length) {
  // One send for the line and its end, so that they travel together.
  struct iovec parts[2] = {{const_cast<char*>(text), length}, {const_cast<char*>("\n"), 1}};
  struct msghdr message {};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t sent = sendmsg(sock, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return 0;
    size_t done = static_cast<size_t>(sent);
    // After a partial send, finished parts are skipped and the current one is moved forward. If 3
    // bytes of "hello" went out, the next call sends "lo" and the line end; if 5 did, only the
    // line end remains.
    while (message.msg_iovlen > 0 && done >= message.msg_iov[0].iov_len) {
      done -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov[0].iov_base = static_cast<char*>(message.msg_iov[0].iov_base) + done;
      message.msg_iov[0].iov_len -= done;
    }
  }
  return 1;
}

// reply_size must be at least 1. rest must hold up to reply_receive_size - 1 bytes; it gets what
// arrived behind the line, without a terminator, and the caller must process it or lose it.
int receive_reply_line(int sock, char* reply, size_t reply_size, char* rest, size_t* rest_length) {
  size_t used = 0;
  *rest_length = 0;
  reply[0] = '\0';
  // One deadline for all reads, so a server that sends a few bytes at a time cannot stretch the
  // wait.
  auto deadline = steady::now() + std::chrono::milliseconds(handshake_timeout_ms);
  char buffer[reply_receive_size];
  for (;;) {
    struct pollfd ready = {sock, POLLIN, 0};
    int n = poll(&ready, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return REPLY_TIMEOUT;
    ssize_t got = recv(sock, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A server that ends no texts: what it said before closing is the reply.
    if (got <= 0) return used > 0 ? REPLY_LINE : REPLY_CLOSED;
    size_t length = static_cast<size_t>(got);
    const char* end = static_cast<const char*>(memchr(buffer, '\n', length));
    size_t take = end ? static_cast<size_t>(end - buffer) : length;
    // An overlong reply is cut to fit, but reading goes on to its line end so that rest still
    // starts at the next line. With reply_size 8 and 5 bytes used, 2 more fit.
    size_t room = reply_size - 1 - used;
    size_t copied = take < room ? take : room;
    memcpy(reply + used, buffer, copied);
    used += copied;
    reply[used] = '\0';
    if (!end) continue;
    // Checked in reply, not in buffer, because the "\r" may have come with an earlier recv than
    // the "\n".
    if (used > 0 && reply[used - 1] == '\r') reply[--used] = '\0';
    *rest_length = length - take - 1;
    memcpy(rest, end + 1, *rest_length);
    return REPLY_LINE;
  }
}
