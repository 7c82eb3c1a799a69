// Helpers shared by the fault and load tests: logins, abrupt closes,
// descriptor limits and a seeded source of hostile bytes.
#include "fault_support.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tcp_client.h"

const char FAULT_PASSWORD[] = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

bool raise_descriptor_limit(unsigned wanted) {
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  // Root may raise the hard limit as well; anyone else stops at it.
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (raised.rlim_max < wanted) raised.rlim_max = wanted;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

void reset_close(TcpClient& c) {
  linger abort_on_close {};
  abort_on_close.l_onoff = 1;
  abort_on_close.l_linger = 0;
  setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  c.close();
}

bool register_account(int port, const std::string& user, const std::string& password) {
  const std::string reply = handshake_reply(port, "REGISTER " + user + " " + password);
  return reply.find("Registration successful") != std::string::npos;
}

int login_session(TcpClient& c, int port, const std::string& user, const std::string& password,
                  int timeout_ms) {
  if (!c.connect(port) || !c.send("LOGIN " + user + " " + password)) return -1;
  if (c.recv_until("Welcome, ", timeout_ms)) return 1;
  return c.received().find("Server is full") != std::string::npos ? 0 : -1;
}

bool drain_nonblocking(int fd) {
  char buffer[65536];
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

bool send_quietly(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(text.size());
}

int hostile_bytes::between(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random_);
}

// Any byte at all, weighted towards the ones that break parsers and
// terminals: NUL, white space, ESC, "%", "/" and bytes above 127.
std::string hostile_bytes::noise(int length) {
  static const char special[] = {'\0', ' ', '\t', '\n', '\r', '\033', '%', '/', '[', ']', ':', ','};
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    switch (between(0, 3)) {
      case 0:
        bytes += special[between(0, sizeof special - 1)];
        break;
      case 1:
        bytes += static_cast<char>(between(128, 255));
        break;
      default:
        bytes += static_cast<char>(between(1, 127));
    }
  }
  return bytes;
}

std::string hostile_bytes::word() {
  static const char* const known[] = {"LOGIN", "REGISTER", "login", "/join", "/rooms", "lobby",
                                      "%s%n%s", "\033[2J", "\033]0;x\007", FAULT_PASSWORD};
  switch (between(0, 3)) {
    case 0:
      return known[between(0, sizeof known / sizeof known[0] - 1)];
    case 1: {  // one byte repeated past every field width
      const size_t length = static_cast<size_t>(between(30, 130));
      return std::string(length, static_cast<char>(between(33, 126)));
    }
    default:
      return noise(between(1, 12));
  }
}

std::string hostile_bytes::separator() {
  static const char* const blanks[] = {" ", "  ", "\t", "\n", "\r\n", " \v\f "};
  return blanks[between(0, sizeof blanks / sizeof blanks[0] - 1)];
}

// Each piece is appended in its own statement: the order in which the
// generator is drawn from must not be left to the compiler.
std::string hostile_bytes::handshake() {
  std::string line;
  switch (between(0, 4)) {
    case 0:
      return noise(between(1, 300));
    case 1: {  // one to five words, any of them absurd
      const int words = between(1, 5);
      for (int i = 0; i < words; ++i) {
        if (i) line += separator();
        line += word();
      }
      return line;
    }
    case 2:  // two handshakes joined in one send
      line = "REGISTER ";
      line += word();
      line += " ";
      line += word();
      line += "LOGIN ";
      line += word();
      line += " x";
      return line;
    case 3:  // a well-formed command with a name the account store will not know
      line = between(0, 1) ? "LOGIN ghost" : "REGISTER ghost";
      line += std::to_string(between(0, 1 << 20));
      line += " ";
      line += word();
      return line;
    default:  // longer than one receive of the acceptor
      line = "LOGIN ";
      line.append(static_cast<size_t>(between(100, 400)), 'a');
      line += " p";
      return line;
  }
}

std::string hostile_bytes::session_line() {
  std::string line;
  switch (between(0, 5)) {
    case 0:
      return noise(between(1, 1500));
    case 1:
      line = "/join ";
      line += word();
      if (between(0, 1)) {
        line += " ";
        line += word();
      }
      line += separator();
      line += word();
      return line;
    case 2:
      line = "/rooms";
      if (between(0, 1)) line += separator();
      return line;
    case 3:  // two lines joined in one send
      line = "hello ";
      line += word();
      line += "/rooms";
      return line;
    case 4:
      return std::string(static_cast<size_t>(between(1000, 1100)), 'x');
    default:
      line = word();
      line += separator();
      line += word();
      return line;
  }
}

std::string describe_bytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}
