// Socket options of admitted sessions.
#include "net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int KEEPALIVE_IDLE_SECONDS = 60;      // quiet this long, the peer is probed
constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;  // between unanswered probes
constexpr int KEEPALIVE_PROBES = 6;             // unanswered probes that end it
constexpr unsigned USER_TIMEOUT_MS = 60000;     // unacknowledged data this long ends it

void set_int(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

void prepare_session_socket(int fd, int send_buffer) {
  set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
  set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);
  set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES);
  unsigned timeout = USER_TIMEOUT_MS;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (send_buffer > 0) set_int(fd, SOL_SOCKET, SO_SNDBUF, send_buffer);
}
