// Black-box tests of the server's core under load and signals: a console
// nobody reads, a burst of logins, two thousand users in one room, the
// shutdown text, SIGHUP, the order of a /join, and the log levels.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "password_digest.h"
#include "server_process.h"
#include "tcp_client.h"

namespace {

using steady = std::chrono::steady_clock;

const std::string AUTH_OK = "Authentication successful\n";
const std::string SHUTDOWN_TEXT = "Server is shutting down\n";
const std::string PW = digest_of("pw");

long long ms_since(steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool register_user(int port, const std::string& user) {
  return handshake_reply(port, "REGISTER " + user + " " + PW + "\n").find("Registration successful") != std::string::npos;
}

// One connection among many, read by read_all_until together with the rest.
struct Peer {
  size_t id = 0;        // its place among the peers of a test
  TcpClient connection;
  std::string in;       // what arrived and was not cut away
  bool closed = false;  // the server closed it
};

// Reads every peer at once, for at most timeout_ms, until done(peer) holds
// for each one; true when it did.
bool read_all_until(std::vector<std::unique_ptr<Peer>>& peers, int timeout_ms,
                    const std::function<bool(const Peer&)>& done) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<pollfd> waiting(peers.size());
  char chunk[65536];
  for (;;) {
    bool all_done = true;
    for (size_t i = 0; i < peers.size(); ++i) {
      all_done = all_done && done(*peers[i]);
      waiting[i] = {peers[i]->closed ? -1 : peers[i]->connection.fd(), POLLIN, 0};
    }
    if (all_done) return true;
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return false;
    if (poll(waiting.data(), waiting.size(), static_cast<int>(left < 100 ? left : 100)) < 0) return false;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!(waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = recv(waiting[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        peers[i]->in.append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        peers[i]->closed = true;
      }
    }
  }
}

// Connects count peers (from 127.0.0.1, 127.0.0.2, ... in turn, a few
// hundred each) and logs each in as user<i % accounts>, in batches so that
// the listen backlog never overflows; true once all are in the lobby.
bool log_in_crowd(std::vector<std::unique_ptr<Peer>>& peers, int port, size_t count, size_t accounts) {
  constexpr size_t BATCH = 250;
  for (size_t first = 0; first < count; first += BATCH) {
    std::vector<std::unique_ptr<Peer>> batch;
    for (size_t i = first; i < count && i < first + BATCH; ++i) {
      auto peer = std::make_unique<Peer>();
      peer->id = i;
      std::string source = "127.0.0." + std::to_string(1 + i / 500);
      if (!peer->connection.connect_from(source.c_str(), port)) return false;
      if (!peer->connection.send("LOGIN user" + std::to_string(i % accounts) + " " + PW + "\n")) return false;
      batch.push_back(std::move(peer));
    }
    bool in = read_all_until(batch, 60000, [](const Peer& p) {
      return p.closed || p.in.find("You are in room lobby\n") != std::string::npos;
    });
    for (auto& peer : batch) {
      if (peer->closed || peer->in.find(AUTH_OK) != 0) {
        ADD_FAILURE() << "peer " << peers.size() << " got: " << peer->in.substr(0, 200);
        return false;
      }
      peers.push_back(std::move(peer));
    }
    if (!in) return false;
    // Keep the earlier peers read, so that the notices of the new arrivals
    // do not pile up unread.
    read_all_until(peers, 0, [](const Peer&) { return false; });
    for (auto& peer : peers) peer->in.clear();
  }
  return true;
}

// With standard output a pipe nobody reads, chat goes on, a new login is
// answered and SIGTERM ends the server at once.
TEST(CoreTest, AStalledConsoleStallsNothing) {
  ServerProcess server;
  server.set_console(ServerProcess::console_sink::unread_pipe);
  ASSERT_TRUE(server.start());
  const int port = server.port();
  constexpr int SENDERS = 20, LINES = 50;  // each sender stays under the rate limit
  TcpClient reader;
  ASSERT_TRUE(register_and_login(reader, port, "reader", PW));
  std::vector<std::unique_ptr<TcpClient>> senders;
  for (int s = 0; s < SENDERS; ++s) {
    senders.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(register_and_login(*senders.back(), port, "sender" + std::to_string(s), PW)) << s;
  }
  for (int line = 0; line < LINES; ++line) {
    for (int s = 0; s < SENDERS; ++s) ASSERT_TRUE(senders[s]->send("line " + std::to_string(line) + "\n"));
  }
  for (int s = 0; s < SENDERS; ++s) {
    std::string last = "[lobby] sender" + std::to_string(s) + ": line " + std::to_string(LINES - 1) + "\n";
    ASSERT_TRUE(reader.recv_until(last, 10000)) << "chat stopped; reader has " << count_of(reader.received(), "\n") << " lines";
  }
  EXPECT_EQ(count_of(reader.received(), ": line "), static_cast<size_t>(SENDERS * LINES));

  ASSERT_TRUE(register_user(port, "late"));
  TcpClient late;
  ASSERT_TRUE(late.connect(port));
  ASSERT_TRUE(late.send("LOGIN late " + PW + "\n"));
  EXPECT_TRUE(late.recv_until(AUTH_OK, 5000)) << late.received();

  auto began = steady::now();
  EXPECT_EQ(server.stop(SIGTERM, 2000), 0);
  EXPECT_LT(ms_since(began), 2000);
}

// Two hundred LOGINs at once, a REGISTER and a chat line behind them: all
// answered, and neither of the last two waits long.
TEST(CoreTest, ALoginBurstHoldsNothingElseUp) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const int port = server.port();
  constexpr int BURST = 200;
  for (int i = 0; i < BURST; ++i) ASSERT_TRUE(register_user(port, "user" + std::to_string(i))) << i;
  TcpClient talker, listener;
  ASSERT_TRUE(register_and_login(talker, port, "talker", PW));
  ASSERT_TRUE(register_and_login(listener, port, "listener", PW));

  std::vector<std::unique_ptr<Peer>> burst;
  for (int i = 0; i < BURST; ++i) {
    burst.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(burst.back()->connection.connect(port)) << i;
  }
  auto began = steady::now();
  for (int i = 0; i < BURST; ++i) ASSERT_TRUE(burst[i]->connection.send("LOGIN user" + std::to_string(i) + " " + PW + "\n"));
  TcpClient newcomer;
  ASSERT_TRUE(newcomer.connect(port));
  ASSERT_TRUE(newcomer.send("REGISTER newcomer " + PW + "\n"));
  ASSERT_TRUE(talker.send("said during the burst\n"));
  auto said = steady::now();

  EXPECT_TRUE(listener.recv_until("[lobby] talker: said during the burst\n", 1000)) << listener.received();
  EXPECT_LT(ms_since(said), 1000) << "the chat line waited for the logins";
  EXPECT_TRUE(newcomer.wait_closed(5000));
  EXPECT_EQ(newcomer.received(), "Registration successful. Please login.\n");
  EXPECT_LT(ms_since(began), 5000) << "the REGISTER waited for the logins";
  EXPECT_TRUE(read_all_until(burst, 20000, [](const Peer& p) { return p.closed || p.in.find(AUTH_OK) != std::string::npos; }));
  for (int i = 0; i < BURST; ++i) EXPECT_EQ(burst[i]->in.find(AUTH_OK), 0u) << i << ": " << burst[i]->in.substr(0, 200);
}

// Two thousand users in one room, ten of them talking at once: every line
// arrives whole at every other member, and all of them see one order.
TEST(CoreTest, TwoThousandUsersInOneRoomSeeEveryLineInOneOrder) {
  ServerProcess server;
  ASSERT_TRUE(server.start("max_clients=2500\nmax_sessions_per_user=500\nauth_threads=8\n"));
  const int port = server.port();
  constexpr size_t USERS = 2000, ACCOUNTS = 4, TALKERS = 10, LINES = 5;
  for (size_t a = 0; a < ACCOUNTS; ++a) ASSERT_TRUE(register_user(port, "user" + std::to_string(a)));
  std::vector<std::unique_ptr<Peer>> peers;
  ASSERT_TRUE(log_in_crowd(peers, port, USERS, ACCOUNTS)) << "logged in: " << peers.size();

  // A line from peer 0 after every arrival: what follows it is the test's own.
  ASSERT_TRUE(peers[0]->connection.send("sync\n"));
  const std::string sync = "[lobby] user0: sync\n";
  ASSERT_TRUE(read_all_until(peers, 30000, [&](const Peer& p) { return &p == peers[0].get() || p.in.find(sync) != std::string::npos; }));
  for (size_t i = 1; i < USERS; ++i) peers[i]->in.erase(0, peers[i]->in.find(sync) + sync.size());
  peers[0]->in.clear();

  const std::string padding(150, '=');
  auto text_of = [&](size_t talker, size_t line) {
    std::string text = "c";
    text += std::to_string(talker);
    text += '-';
    text += std::to_string(line);
    text += padding;
    return text;
  };
  auto line_of = [&](size_t talker, size_t line) {
    return "[lobby] user" + std::to_string(talker % ACCOUNTS) + ": " + text_of(talker, line);
  };
  for (size_t line = 0; line < LINES; ++line) {
    for (size_t t = 0; t < TALKERS; ++t) ASSERT_TRUE(peers[t]->connection.send(text_of(t, line) + "\n"));
  }
  auto expected_count = [&](size_t i) { return TALKERS * LINES - (i < TALKERS ? LINES : 0); };
  EXPECT_TRUE(read_all_until(peers, 60000, [&](const Peer& p) {
    return p.closed || count_of(p.in, "\n") >= expected_count(p.id);
  }));

  std::vector<std::string> order = lines_of(peers[TALKERS]->in);  // one who only listens
  ASSERT_EQ(order.size(), TALKERS * LINES);
  for (size_t i = 0; i < USERS; ++i) {
    std::vector<std::string> expected;
    for (const std::string& line : order) {
      if (i >= TALKERS || line.find(": c" + std::to_string(i) + "-") == std::string::npos) expected.push_back(line);
    }
    ASSERT_EQ(lines_of(peers[i]->in), expected) << "peer " << i;
  }
  // The one order holds every line whole, and each talker's lines in the order said.
  for (size_t t = 0; t < TALKERS; ++t) {
    size_t at = 0;
    for (size_t line = 0; line < LINES; ++line) {
      auto found = std::find(order.begin() + at, order.end(), line_of(t, line));
      ASSERT_NE(found, order.end()) << line_of(t, line);
      at = found - order.begin();
    }
  }
}

// On SIGTERM every user gets "Server is shutting down" as the very last line,
// then the connection closes, and the server exits 0.
TEST(CoreTest, ShutdownTextIsEveryUsersLastLine) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const int port = server.port();
  std::vector<std::unique_ptr<TcpClient>> users;
  for (const char* name : {"alice", "bob", "carol"}) {
    users.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(register_and_login(*users.back(), port, name, PW)) << name;
  }
  ASSERT_TRUE(users[0]->send("/join den\n"));
  ASSERT_TRUE(users[0]->recv_until("You joined room: den\n"));
  ASSERT_TRUE(users[1]->send("hello\n"));
  ASSERT_TRUE(users[2]->recv_until("[lobby] bob: hello\n"));

  ASSERT_TRUE(server.running());
  kill(server.pid(), SIGTERM);
  for (auto& user : users) {
    EXPECT_TRUE(user->wait_closed(2000));
    const std::string& got = user->received();
    ASSERT_GE(got.size(), SHUTDOWN_TEXT.size());
    EXPECT_EQ(got.substr(got.size() - SHUTDOWN_TEXT.size()), SHUTDOWN_TEXT) << got;
    EXPECT_EQ(count_of(got, SHUTDOWN_TEXT), 1u) << got;
    EXPECT_EQ(got.find("left the chat"), std::string::npos) << "a farewell during shutdown: " << got;
  }
  int status = -1;
  EXPECT_TRUE(server.wait_exit(2000, &status));
  EXPECT_EQ(status, 0);
}

// What logrotate does: rename server.log, send SIGHUP; the server writes a
// new server.log from then on and keeps running.
TEST(CoreTest, SighupReopensARenamedLog) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const int port = server.port();
  std::filesystem::rename(server.path("server.log"), server.path("server.log.1"));
  ASSERT_TRUE(server.running());
  kill(server.pid(), SIGHUP);
  ASSERT_TRUE(server.wait_log("INFO: Log reopened\n")) << "server.log: " << server.log();

  TcpClient alice;
  ASSERT_TRUE(register_and_login(alice, port, "alice", PW)) << alice.received();
  EXPECT_TRUE(server.wait_log("INFO: Authentication successful for alice\n"));
  EXPECT_TRUE(server.running());
  std::string rotated = read_file(server.path("server.log.1"));
  EXPECT_NE(rotated.find("Default room 'lobby' initialized"), std::string::npos);
  EXPECT_EQ(rotated.find("Authentication successful"), std::string::npos) << rotated;
  EXPECT_EQ(server.log().find("Default room"), std::string::npos);
  EXPECT_EQ(server.stop(SIGTERM, 2000), 0);
}

// While others flood room B, users who join B see nothing of it before
// "You joined room: B".
TEST(CoreTest, JoinReplyComesBeforeAnythingOfTheNewRoom) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const int port = server.port();
  constexpr int FLOODERS = 5, LINES = 50, JOINERS = 10;
  std::vector<std::unique_ptr<TcpClient>> flooders, joiners;
  for (int f = 0; f < FLOODERS; ++f) {
    flooders.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(register_and_login(*flooders.back(), port, "flood" + std::to_string(f), PW));
    ASSERT_TRUE(flooders.back()->send("/join B\n"));
    ASSERT_TRUE(flooders.back()->recv_until("You joined room: B\n"));
  }
  for (int j = 0; j < JOINERS; ++j) {
    joiners.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(register_and_login(*joiners.back(), port, "joiner" + std::to_string(j), PW));
  }

  // The joins fall among the flood, one every few lines.
  for (int line = 0; line < LINES; ++line) {
    for (int f = 0; f < FLOODERS; ++f) ASSERT_TRUE(flooders[f]->send("flood " + std::to_string(line) + "\n"));
    if (line % (LINES / JOINERS) == 0) {
      ASSERT_TRUE(joiners[line / (LINES / JOINERS)]->send("/join B\n"));
    }
  }
  for (auto& joiner : joiners) ASSERT_TRUE(joiner->recv_until("You joined room: B\n", 10000)) << joiner->received();
  ASSERT_TRUE(flooders[0]->send("done\n"));
  for (int j = 0; j < JOINERS; ++j) {
    const std::string& got = joiners[j]->received();
    ASSERT_TRUE(joiners[j]->recv_until("[B] flood0: done\n", 10000)) << got;
    // The room's history block comes before the reply by design; live lines
    // of B must not.
    std::string seen = got;
    size_t history = seen.find("History of B:\n");
    if (history != std::string::npos) {
      size_t end = seen.find("End of history\n", history);
      ASSERT_NE(end, std::string::npos) << seen;
      seen.erase(history, end + sizeof "End of history\n" - 1 - history);
    }
    size_t reply = seen.find("You joined room: B\n");
    EXPECT_EQ(seen.find("[B] "), seen.find("[B] ", reply)) << "joiner " << j << " got B's lines first:\n" << seen.substr(0, reply + 20);
  }
}

// log_level=info leaves out the DEBUG records and the two debug console
// lines; warn also every INFO, ROOM, MESSAGE, RECV and DISCONNECT record.
TEST(CoreTest, LogLevelLeavesOutWhatItShould) {
  const struct {
    const char* level;
    std::vector<std::string> absent;
    std::vector<std::string> present;
  } cases[] = {
      {"info",
       {"DEBUG: ", "Message from alice: hi there\n", "Broadcasting message: hi there\n"},
       {"] RECV: ", "] MESSAGE: [lobby] alice: hi there\n", "] INFO: Authentication successful for alice\n", "] DISCONNECT: bob\n"}},
      {"warn",
       {"] DEBUG: ", "] INFO: ", "] ROOM: ", "] MESSAGE: ", "] RECV: ", "] DISCONNECT: ", "Message from", "Broadcasting message",
        "Client connected from"},
       {"] WARN: Authentication failed for alice\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("log_level=") + c.level);
    ServerProcess server;
    server.set_ready_by_connect(true);
    ASSERT_TRUE(server.start(std::string("log_level=") + c.level + "\n"));
    const int port = server.port();
    TcpClient alice, bob;
    ASSERT_TRUE(register_and_login(alice, port, "alice", PW));
    ASSERT_TRUE(register_and_login(bob, port, "bob", PW));
    ASSERT_TRUE(alice.send("/join den\n"));
    ASSERT_TRUE(alice.recv_until("You joined room: den\n"));
    ASSERT_TRUE(alice.send("/join lobby\n"));
    ASSERT_TRUE(alice.recv_until("You joined room: lobby\n")) << alice.received();
    ASSERT_TRUE(alice.send("hi there\n"));
    ASSERT_TRUE(bob.recv_until("[lobby] alice: hi there\n"));
    EXPECT_NE(handshake_reply(port, "LOGIN alice wrong\n").find("Authentication failed"), std::string::npos);
    bob.close();
    ASSERT_TRUE(alice.recv_until("bob left the chat"));
    ASSERT_EQ(server.stop(SIGTERM, 2000), 0);  // the log is written out by then

    const std::string log = server.log(), console = server.console();
    for (const std::string& text : c.absent) {
      EXPECT_EQ(log.find(text), std::string::npos) << text << " in server.log:\n" << log;
      EXPECT_EQ(console.find(text), std::string::npos) << text << " on the console:\n" << console;
    }
    for (const std::string& text : c.present) {
      EXPECT_NE(log.find(text), std::string::npos) << text << " missing from server.log:\n" << log;
      EXPECT_NE(console.find(text), std::string::npos) << text << " missing from the console:\n" << console;
    }
  }
}

}  // namespace
