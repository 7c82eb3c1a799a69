// SIGTERM while every client slot is taken and chat lines are flowing: the
// server ends with status 0 at once and every client connection closes.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "server_process.h"
#include "tcp_client.h"

namespace {

constexpr int USERS = 500;           // every slot of the table
constexpr int ACCOUNTS = 10;         // logins share accounts: each costs a crypt
constexpr size_t LOAD_BYTES = 1 << 20;  // chat traffic seen before the signal

// Reads every connection until it closes, so that no delivery of the
// server ever waits on a full socket buffer of ours.
class reader {
 public:
  explicit reader(const std::vector<int>& fds) : fds_(fds), open_(fds.size(), true) {
    thread_ = std::thread([this] { loop(); });
  }
  ~reader() {
    quit_ = true;
    thread_.join();
  }

  bool wait_bytes(size_t bytes, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return bytes_ >= bytes; });
  }
  bool wait_all_closed(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return closed_ == fds_.size(); });
  }
  size_t closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  void loop() {
    std::vector<pollfd> polled(fds_.size());
    char buffer[65536];
    while (!quit_) {
      for (size_t i = 0; i < fds_.size(); ++i) polled[i] = {open_[i] ? fds_[i] : -1, POLLIN, 0};
      if (poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!polled[i].revents) continue;
        ssize_t got = recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
        std::lock_guard<std::mutex> lock(mutex_);
        if (got > 0) {
          bytes_ += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          open_[i] = false;
          ++closed_;
        }
        changed_.notify_all();
      }
    }
  }

  const std::vector<int> fds_;
  std::vector<bool> open_;  // touched by the reading thread alone
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t bytes_ = 0;
  size_t closed_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

TEST(ShutdownUnderLoad, SigtermEndsWithStatusZeroAndClosesEveryConnection) {
  // 500 connections here and 500 in the server, which inherits the limit.
  ASSERT_TRUE(raise_descriptor_limit(2 * USERS + 200))
      << "cannot raise the open-file limit for " << USERS << " connections";
  ServerProcess server;
  // Fifty sessions share each account.
  ASSERT_TRUE(server.start("max_sessions_per_user=500\n"));

  for (int a = 0; a < ACCOUNTS; ++a) {
    ASSERT_TRUE(register_account(server.port(), "load" + std::to_string(a), FAULT_PASSWORD));
  }
  std::vector<std::unique_ptr<TcpClient>> users;
  std::vector<int> fds;
  for (int i = 0; i < USERS; ++i) {
    users.push_back(std::make_unique<TcpClient>());
    ASSERT_EQ(login_session(*users.back(), server.port(), "load" + std::to_string(i % ACCOUNTS),
                            FAULT_PASSWORD),
              1)
        << "login " << i << " got: " << users.back()->received();
    fds.push_back(users.back()->fd());
  }

  reader incoming(fds);
  std::atomic<bool> quit_sending{false};
  std::thread sender([&] {
    for (int pass = 0; !quit_sending; ++pass) {
      for (int i = 0; i < USERS && !quit_sending; ++i) {
        send_quietly(fds[i], "load line " + std::to_string(pass) + " from " + std::to_string(i));
      }
      // Pacing only: a full socket makes the sends fail at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool loaded = incoming.wait_bytes(LOAD_BYTES, 30000);

  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  int status = -1;
  const bool ended = server.wait_exit(1000, &status);
  quit_sending = true;
  sender.join();

  EXPECT_TRUE(loaded) << "the chat traffic never got going";
  ASSERT_TRUE(ended) << "still running 1 s after SIGTERM";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(incoming.wait_all_closed(5000))
      << incoming.closed() << " of " << USERS << " connections closed";
  EXPECT_NE(server.log().find("Shutting down server..."), std::string::npos);
}

}  // namespace
