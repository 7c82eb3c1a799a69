// The scripted server side of client tests.
#include "script_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Never negative, which poll would take as no limit; with 0, poll only looks and does not wait.
int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends one read's worth; returns 0 on close or error, -1 on time-out, 1 on data.
int receive_once(int fd, std::string& received, int timeout_ms) {
  struct pollfd ready = {fd, POLLIN, 0};
  // A failed poll, for example one interrupted by a signal, is reported as a time-out too.
  if (poll(&ready, 1, timeout_ms) <= 0) return -1;
  char buffer[4096];
  ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return 0;
  received.append(buffer, static_cast<size_t>(got));
  return 1;
}

}  // namespace

script_server::~script_server() {
  if (listener_ >= 0) close(listener_);
}

bool script_server::listen_on_chat_port(int port, int receive_buffer) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return false;
  int on = 1;
  // Lets a new listener bind while connections of an earlier one on the same port linger in
  // TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Before listen, so that the window offered to clients is small from the start.
  if (receive_buffer > 0) {
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) return false;
  // From here clients can connect before accept_client is called; they wait in the queue, where
  // has_waiting_client sees them.
  return listen(listener_, 16) == 0;
}

int script_server::accept_client(int timeout_ms) {
  struct pollfd ready = {listener_, POLLIN, 0};
  // accept on its own would block without limit. The caller owns the returned connection and
  // closes it; the destructor closes only the listener.
  if (poll(&ready, 1, timeout_ms) <= 0) return -1;
  return accept(listener_, nullptr, nullptr);
}

bool script_server::has_waiting_client() const {
  struct pollfd ready = {listener_, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

bool receive_at_least(int fd, std::string& received, size_t want, int timeout_ms) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  // Bytes already in received count: with 3 there and want 5, two more are enough. A read may also
  // bring more than want.
  while (received.size() < want) {
    if (receive_once(fd, received, remaining_ms(deadline)) != 1) break;
  }
  return received.size() >= want;
}

bool wait_for_close(int fd, std::string& received, int timeout_ms) {
  // One deadline covers all reads, so a peer that keeps sending cannot extend the wait. A
  // connection error counts as a close.
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int result = receive_once(fd, received, remaining_ms(deadline));
    if (result == 0) return true;
    if (result == -1) return false;
  }
}

bool send_text(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a send to a closed peer into a false result instead of a SIGPIPE that would
  // end the test. A partial send is not continued.
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}
