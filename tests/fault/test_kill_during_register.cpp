// A server killed outright in the middle of a stream of registrations keeps
// a sound chat.db, and every account it confirmed survives the restart.
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "server_process.h"
#include "tcp_client.h"

namespace {

constexpr int REGISTRAR_THREADS = 2;  // keep the acceptor busy back to back
constexpr int ROUNDS = 5;             // kills at different points of the stream

// What PRAGMA integrity_check says of the file, row by row ("ok" when sound).
std::string integrity_of(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = "cannot open: " + std::string(db ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string verdict;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
    verdict = "cannot prepare: " + std::string(sqlite3_errmsg(db));
  } else {
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!verdict.empty()) verdict += "\n";
      verdict += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    if (step != SQLITE_DONE) verdict += "step failed: " + std::string(sqlite3_errmsg(db));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return verdict;
}

// Registers fresh names on the running server until it stops answering,
// recording each name that the server confirmed.
class registrar_pool {
 public:
  void run(int port, int round) {
    for (int t = 0; t < REGISTRAR_THREADS; ++t) {
      threads_.emplace_back([this, port, round, t] {
        for (int i = 0; !quit_; ++i) {
          char name[32];
          snprintf(name, sizeof name, "r%dt%dn%d", round, t, i);
          if (!register_account(port, name, FAULT_PASSWORD)) return;
          std::lock_guard<std::mutex> lock(mutex_);
          confirmed_.push_back(name);
          changed_.notify_all();
        }
      });
    }
  }

  bool wait_confirmed(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return confirmed_.size() >= count; });
  }

  // Waits for the threads, which end once the server has gone.
  std::vector<std::string> join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmed_;
  }

  // On an early failure the server may still be answering: stop asking.
  ~registrar_pool() {
    quit_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> confirmed_;
  std::vector<std::thread> threads_;
  std::atomic<bool> quit_{false};
};

TEST(KillDuringRegistrations, DatabaseStaysSoundAndConfirmedAccountsLogIn) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  std::vector<std::string> confirmed;

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    registrar_pool pool;
    pool.run(server.port(), round);
    // A different point of the stream each round.
    ASSERT_TRUE(pool.wait_confirmed(static_cast<size_t>(5 + 9 * round), 30000));
    EXPECT_EQ(server.stop(SIGKILL, 5000), 128 + SIGKILL);
    const std::vector<std::string> round_confirmed = pool.join();
    confirmed.insert(confirmed.end(), round_confirmed.begin(), round_confirmed.end());

    ASSERT_TRUE(server.start()) << "restart in the same directory failed";
    EXPECT_EQ(integrity_of(server.path("chat.db")), "ok");
  }

  for (const std::string& name : confirmed) {
    TcpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send("LOGIN " + name + " " + FAULT_PASSWORD));
    EXPECT_TRUE(c.recv_until("Authentication successful\n")) << name << " got: " << c.received();
  }
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
