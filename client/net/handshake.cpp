// The handshake exchange: one line out, one reply line back, within ten seconds.
#include "net/handshake.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>

namespace {

using steady = std::chrono::steady_clock;

bool begins_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Moves the first line of pending into reply; false while none is whole.
bool take_line(std::string& pending, std::string& reply) {
  size_t end = pending.find('\n');
  if (end == std::string::npos) return false;
  reply.assign(pending, 0, end);
  if (!reply.empty() && reply.back() == '\r') reply.pop_back();
  pending.erase(0, end + 1);
  return true;
}

}  // namespace

run_credentials::~run_credentials() { wipe(); }

void run_credentials::wipe() {
  // Through a volatile pointer, so that the stores are not left out.
  volatile char* bytes = digest.data();
  for (size_t i = 0; i < digest.size(); ++i) bytes[i] = '\0';
  digest.clear();
}

bool reply_accepts_login(const std::string& reply) {
  return begins_with(reply, "Authentication successful");
}
bool reply_accepts_register(const std::string& reply) {
  return begins_with(reply, "Registration successful");
}
bool reply_refuses_register(const std::string& reply) {
  return begins_with(reply, "Registration failed");
}
bool reply_is_session_limit(const std::string& reply) {
  return begins_with(reply, "Too many sessions");
}
bool reply_refuses_password(const std::string& reply) {
  return begins_with(reply, "Authentication failed");
}

reply_kind exchange_handshake(server_link& link, bool registering, const run_credentials& who,
                              const link_waiter& wait, std::string& reply, std::string& early) {
  std::string line = std::string(registering ? "REGISTER " : "LOGIN ") + who.name + " " + who.digest;
  link.queue_line(line.data(), line.size());
  std::fill(line.begin(), line.end(), '\0');
  std::string pending;
  pending.swap(early);
  reply.clear();
  auto deadline = steady::now() + std::chrono::milliseconds(handshake_timeout_ms);
  char buffer[4096];
  for (;;) {
    if (take_line(pending, reply)) {
      early.swap(pending);
      return reply_kind::line;
    }
    // A failed send shows up as a failed receive.
    link.flush();
    ssize_t got = link.receive(buffer, sizeof buffer);
    if (got < 0) {
      // A server that ends no texts: what it said before closing is the reply.
      if (pending.empty()) return reply_kind::closed;
      reply = pending;
      return reply_kind::line;
    }
    if (got > 0) {
      pending.append(buffer, static_cast<size_t>(got));
      continue;
    }
    int left = remaining_ms(deadline);
    if (left == 0) return reply_kind::timeout;
    wait(link.fd(), link.poll_events(), left);
  }
}

bool link_still_open(server_link& link, std::string& early) {
  char buffer[4096];
  for (;;) {
    ssize_t got = link.receive(buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    early.append(buffer, static_cast<size_t>(got));
  }
}
