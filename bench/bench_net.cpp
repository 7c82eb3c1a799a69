// Socket calls of the benchmark: connections to the server and floor pairs.
#include "bench_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so that exactly
// one owner closes it. Without the self check, a move onto itself would close the descriptor and
// lose it.
fd_owner& fd_owner::operator=(fd_owner&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

fd_owner::~fd_owner() {
  if (fd >= 0) close(fd);
}

namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

int tcp_connect_loopback(int port, int timeout_ms) {
  fd_owner sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return -1;
  // On Linux the send time-out bounds connect too; it is cleared afterwards
  // so that later sends behave like a plain client's.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // A timeout_ms of 1500 becomes 1 s and 500000 microseconds; 0 would mean no limit at all.
  setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback_address(port);
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  timeval none{0, 0};
  setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  set_nodelay(sock.fd);
  int fd = sock.fd;
  // Gives up ownership before returning; otherwise the destructor would close the descriptor the
  // caller is about to get.
  sock.fd = -1;
  return fd;
}

int send_all(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t sent = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return 0;
    done += static_cast<size_t>(sent);
  }
  return 1;
}

int send_once(int fd, const char* data, size_t len) {
  ssize_t sent;
  do {
    sent = send(fd, data, len, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // Unlike in send_all, a short send is not continued: it counts as a failure although its first
  // bytes are already in the stream.
  return sent == static_cast<ssize_t>(len) ? 1 : 0;
}

int free_loopback_port() {
  fd_owner sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return 0;
  sockaddr_in address = loopback_address(0);
  if (bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t size = sizeof address;
  // Binding to port 0 made the kernel pick a port; this reads back which. The socket closes on
  // return, so another process can take the port before the caller does.
  if (getsockname(sock.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

void close_all(int* fds, int count) {
  for (int i = 0; i < count; i++) {
    if (fds[i] >= 0) close(fds[i]);
    // Makes a second call harmless: floor_close also runs over receive ends that floor_abort has
    // closed, and their old numbers may be in use again by then.
    fds[i] = -1;
  }
}

int make_loopback_pairs(int count, int* send_ends, int* recv_ends) {
  for (int i = 0; i < count; i++) send_ends[i] = recv_ends[i] = -1;
  fd_owner listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return 0;
  sockaddr_in address = loopback_address(0);
  socklen_t size = sizeof address;
  if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.fd, count) != 0 ||
      getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  const int port = ntohs(address.sin_port);
  for (int i = 0; i < count; i++) {
    // The kernel completes the connect through the listen queue, before accept4 runs, so one
    // thread can do both. Making one pair at a time keeps the two ends of a pair at the same
    // index.
    recv_ends[i] = tcp_connect_loopback(port, 2000);
    send_ends[i] = recv_ends[i] < 0 ? -1 : accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (send_ends[i] < 0) {
      close_all(send_ends, count);
      close_all(recv_ends, count);
      return 0;
    }
    set_nodelay(send_ends[i]);
  }
  return 1;
}

long descriptors_free() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  // With 0, 1 and 2 open, the listing shows four entries, so the count ends at 3, and a soft limit
  // of 1024 leaves 1021.
  long open_now = -1;  // the directory's own descriptor is not counted
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') open_now++;
  }
  closedir(dir);
  return static_cast<long>(limit.rlim_cur) - open_now;
}

long raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const long before = static_cast<long>(limit.rlim_cur);
  // A process that may raise its hard limit (CAP_SYS_RESOURCE) takes at
  // least WANTED_DESCRIPTORS; any other takes its hard limit.
  if (limit.rlim_max < WANTED_DESCRIPTORS) {
    const rlimit wanted{WANTED_DESCRIPTORS, WANTED_DESCRIPTORS};
    // On failure the limits are unchanged and limit still holds the old hard one, to which the
    // soft limit is raised below.
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return before;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  return before;
}
