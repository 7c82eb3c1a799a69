// Unit test of the acceptor's part of the shutdown: it shuts down the
// connections it holds, and no other socket of the process. A socket that the
// process inherited is shared with its parent, and shutdown acts on the
// socket itself, so touching it would cut the parent's connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "net/acceptor.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

constexpr int WAIT_MS = 5000;  // bound of every wait

// 1 when fd has reached its end (the other side shut it down), 0 when it is
// open with nothing to read, -1 on any other outcome.
int reached_end(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, 0) == 0) return 0;
  char byte = 0;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0 ? 1 : -1;
}

bool wait_for_text(const std::string& path, const std::string& needle) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(AcceptorShutdown, ShutsDownItsPendingConnectionsAndNoOtherSocket) {
  ScratchDir dir("chat-acceptor-shutdown");
  ASSERT_FALSE(dir.path().empty());
  const std::string log_path = dir.file("server.log");
  ASSERT_EQ(log_open(log_path.c_str()), 1);

  // Made first, so that its numbers lie below those of what is accepted
  // later, as an inherited socket's do.
  int foreign[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, foreign), 0);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);

  std::thread acceptor([&] { acceptor_run(listener, wake[0]); });
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Accepted, and waiting for its handshake.
  EXPECT_TRUE(wait_for_text(log_path, "Client connected"));
  char byte = 1;
  ASSERT_EQ(write(wake[1], &byte, 1), 1);
  acceptor.join();

  acceptor_shutdown_connections();
  EXPECT_EQ(reached_end(peer), 1) << "the pending connection stays open";
  EXPECT_EQ(reached_end(foreign[1]), 0) << "a socket the acceptor never accepted was shut down";
  EXPECT_EQ(send(foreign[0], "x", 1, MSG_NOSIGNAL), 1);

  close(peer);
  close(foreign[0]);
  close(foreign[1]);
  close(listener);
  close(wake[0]);
  close(wake[1]);
  log_close();
}

}  // namespace
