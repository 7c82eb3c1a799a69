// Test support: a TCP connection to the server with bounded, event-driven reads.
#include "tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// Milliseconds for one poll, which is the whole wait for a connection.
constexpr int CONNECT_TIMEOUT_MS = 5000;
constexpr int SEND_TIMEOUT_SECONDS = 5;
// This is the most one recv can take. A longer backlog needs several read_some calls, which the
// loops of recv_until and wait_closed supply.
constexpr size_t READ_CHUNK = 65536;

using steady = std::chrono::steady_clock;

// A passed deadline gives 0, not a negative number, because poll would take a negative time-out as
// "wait for ever". With 0 it still reports data that has already arrived.
int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking connect bounded by poll, after which the socket is blocking
// again with a send time-out, so that no helper can hang a test.
int connect_bounded(int port, const char* source_address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source_address) {
    sockaddr_in source {};
    source.sin_family = AF_INET;
    // The source port stays 0, so the kernel picks a free one and only the address is fixed.
    if (inet_pton(AF_INET, source_address, &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The original flags are kept so that the same value can be put back once the connection stands.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result < 0 && errno == EINPROGRESS) {
    pollfd waiting {fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // POLLOUT only says that the attempt has ended, and a refused connection ends it too. SO_ERROR
    // tells the two apart: 0 means connected.
    if (poll(&waiting, 1, CONNECT_TIMEOUT_MS) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      result = 0;
    }
  }
  if (result < 0) {
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, flags);
  timeval send_timeout {};
  send_timeout.tv_sec = SEND_TIMEOUT_SECONDS;
  // If the peer stops reading, a blocked send returns after this time with a short count or -1,
  // and TcpClient::send reports both as false.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  return fd;
}

}  // namespace

TcpClient::~TcpClient() { close(); }

bool TcpClient::connect(int port) {
  close();
  fd_ = connect_bounded(port, nullptr);
  return fd_ >= 0;
}

bool TcpClient::connect_from(const char* source_address, int port) {
  close();
  fd_ = connect_bounded(port, source_address);
  return fd_ >= 0;
}

// With MSG_NOSIGNAL, writing to a connection the peer has closed gives an error instead of a
// SIGPIPE that would end the test process.
bool TcpClient::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(bytes.size());
}

int TcpClient::read_some(int timeout_ms) {
  // A client that is not connected counts as closed, so wait_closed returns true for it at once.
  if (fd_ < 0 || peer_closed_) return 0;
  pollfd waiting {fd_, POLLIN, 0};
  if (poll(&waiting, 1, timeout_ms) != 1) return -1;
  char chunk[READ_CHUNK];
  // The socket is blocking, so MSG_DONTWAIT keeps recv from hanging if poll reported data that is
  // not there after all.
  ssize_t got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got > 0) {
    received_.append(chunk, static_cast<size_t>(got));
    return 1;
  }
  // Nothing was read, but the connection still stands. Returning 1 makes the callers loop again
  // with what is left of their time.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
  peer_closed_ = true;  // orderly close or reset
  return 0;
}

// The search covers everything received since the last clear(), so text from an earlier exchange
// can satisfy it without any read.
bool TcpClient::recv_until(const std::string& needle, int timeout_ms) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  while (received_.find(needle) == std::string::npos) {
    if (read_some(remaining_ms(deadline)) <= 0) return received_.find(needle) != std::string::npos;
  }
  return true;
}

bool TcpClient::wait_closed(int timeout_ms) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int result = read_some(remaining_ms(deadline));
    if (result == 0) return true;
    if (result < 0) return false;
  }
}

const std::string& TcpClient::received() const { return received_; }
void TcpClient::clear() { received_.clear(); }
int TcpClient::fd() const { return fd_; }

// received_ is left alone, so what came in can still be examined after closing, and stays there
// across a new connect().
void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  peer_closed_ = false;
}

// The line goes out exactly as given, with no newline added. A time-out is not reported: the
// caller then gets whatever had arrived by that point.
std::string handshake_reply(int port, const std::string& line, int timeout_ms) {
  TcpClient client;
  if (!client.connect(port) || !client.send(line)) return "";
  client.wait_closed(timeout_ms);
  return client.received();
}

bool register_and_login(TcpClient& c, int port, const std::string& user, const std::string& pass) {
  std::string reply = handshake_reply(port, "REGISTER " + user + " " + pass);
  if (reply.find("Registration successful") == std::string::npos) return false;
  // A connection that c already has is kept, so one made with connect_from logs in from its chosen
  // address.
  if (c.fd() < 0 && !c.connect(port)) return false;
  if (!c.send("LOGIN " + user + " " + pass)) return false;
  return c.recv_until("Authentication successful\n");
}

int connect_quiet_reader(int port, const std::string& user, const std::string& pass) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int size = 4096;
  // Set before connecting, so that the small window is offered to the server from the start.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string login = "LOGIN " + user + " " + pass + "\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buffer[1024];
  // Stopping only at a newline leaves no half-read line behind the greeting. got.back() is reached
  // only once the text was found, so got is not empty there.
  while (got.find("You are in room") == std::string::npos || got.back() != '\n') {
    pollfd waiting{fd, POLLIN, 0};
    // The 5 s apply to each wait for more data, not to the loop as a whole. A time-out becomes -1
    // and is handled like a failed recv.
    ssize_t n = poll(&waiting, 1, 5000) == 1 ? recv(fd, buffer, sizeof buffer, 0) : -1;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return fd;
}
