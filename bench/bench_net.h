// Thin socket calls of the benchmark: loopback connections, whole sends and
// sets of loopback socket pairs for the floors.
#pragma once

#include <cstddef>

// Closes its descriptor when it goes out of scope; move-only.
struct fd_owner {
  int fd = -1;
  fd_owner() = default;
  explicit fd_owner(int f) : fd(f) {}
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  fd_owner(fd_owner&& other) noexcept : fd(other.fd) { other.fd = -1; }
  fd_owner& operator=(fd_owner&& other) noexcept;
  ~fd_owner();
};

// Connects a blocking TCP socket to 127.0.0.1:port with TCP_NODELAY set, the
// way a chat client would. Returns the descriptor, or -1 (connect waits at
// most timeout_ms).
int tcp_connect_loopback(int port, int timeout_ms);

// Sends all len bytes with MSG_NOSIGNAL, repeating after short sends.
// Returns 1, or 0 when the connection fails.
int send_all(int fd, const char* data, size_t len);

// Sends data in one send call with MSG_NOSIGNAL, as the chat client does for
// every line. Returns 1 when the whole text went out, 0 otherwise.
int send_once(int fd, const char* data, size_t len);

// A loopback port that was free a moment ago, or 0.
int free_loopback_port();

// Makes count connected loopback TCP pairs. send_ends get TCP_NODELAY, like
// the server's admitted sockets, and buffers sized by the kernel; recv_ends
// are what the reader drains. Returns 1, or 0 with every descriptor closed.
int make_loopback_pairs(int count, int* send_ends, int* recv_ends);

// Closes count descriptors of fds that are not negative and sets them to -1.
void close_all(int* fds, int count);

// The descriptors the 10,000-user run wants: its connections, then the
// floor's 9,999 loopback pairs, with room to spare.
constexpr unsigned long WANTED_DESCRIPTORS = 65536;

// How many more descriptors this process may open now (its soft limit less
// those open), or -1.
long descriptors_free();

// Raises the soft descriptor limit to the hard one, or both to
// WANTED_DESCRIPTORS when the hard one is lower and the process may. Returns
// the soft limit that was in force before, so that child processes can be
// given it back.
long raise_descriptor_limit();
