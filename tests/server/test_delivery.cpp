// Integration tests of delivery through the send queues and of line framing,
// against the real server: lines split and joined by TCP, the handshake's
// line end, one order for every member, a reader that pauses, and a
// shutdown with full queues, and the budget of all send queues together.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "tcp_client.h"

namespace {

constexpr char PASSWORD[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int LINES_PER_SENDER = 59;  // below the rate limit of 60 a window

// prefix followed by n in decimal.
std::string numbered(const std::string& prefix, size_t n) { return prefix + std::to_string(n); }

// The lines of text that begin with prefix, each without its "\n"; a last
// line without "\n" is reported as "<cut>" followed by its bytes.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back("<cut>" + text.substr(start));
      break;
    }
    std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Reads fd until text holds count whole lines that begin with prefix (at
// most 60 s). Only the lines that each receive completes are counted, so a
// backlog of megabytes costs one pass.
bool read_lines(int fd, std::string* text, const std::string& prefix, size_t count) {
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t counted = 0;
  size_t scanned = 0;  // start of the first line not yet counted
  for (;;) {
    for (size_t end; (end = text->find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      if (text->compare(scanned, prefix.size(), prefix) == 0) ++counted;
    }
    if (counted >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 1000) != 1) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    text->append(buffer, static_cast<size_t>(n));
  }
}

// Reads fd until the peer closes (at most 5 s); *bytes counts what came
// first. True once it has closed.
bool reads_to_end(int fd, size_t* bytes) {
  char buffer[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 1000) != 1) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    *bytes += static_cast<size_t>(n);
  }
  return false;
}

class DeliveryTest : public ::testing::Test {
 protected:
  void start(const std::string& conf = "") { ASSERT_TRUE(server_.start(conf)); }

  // A user that is greeted, in lobby and announced there ("/rooms" answered).
  TcpClient& login(const std::string& name) {
    clients_.push_back(std::make_unique<TcpClient>());
    TcpClient& c = *clients_.back();
    EXPECT_TRUE(register_and_login(c, server_.port(), name, PASSWORD)) << name;
    EXPECT_TRUE(c.send("/rooms"));
    EXPECT_TRUE(c.recv_until("Available Rooms:\n- lobby")) << c.received();
    c.clear();
    return c;
  }

  void register_user(const std::string& name) {
    ASSERT_EQ(handshake_reply(server_.port(), "REGISTER " + name + " " + PASSWORD),
              "Registration successful. Please login.\n");
  }

  // Senders f0, f1, ... each send LINES_PER_SENDER lines of about 1000
  // bytes in one send, until bytes have gone to lobby; watch, a member that
  // reads, has each batch before the next sender starts, and what it got is
  // added to seen (when not null). Returns the count of senders.
  int flood_lobby(TcpClient& watch, size_t bytes, std::string* seen = nullptr) {
    std::string bulk(1000, 'f');
    int senders = 0;
    for (size_t sent = 0; sent < bytes; ++senders) {
      std::string name = numbered("flood", senders);
      TcpClient& sender = login(name);
      std::string batch;
      for (int i = 0; i < LINES_PER_SENDER; ++i) batch += bulk + " " + name + " " + std::to_string(i) + "\n";
      EXPECT_TRUE(sender.send(batch));
      EXPECT_TRUE(watch.recv_until(name + " " + std::to_string(LINES_PER_SENDER - 1) + "\n")) << name;
      if (seen) *seen += watch.received();
      watch.clear();
      sent += batch.size();
    }
    return senders;
  }

  ServerProcess server_;
  std::vector<std::unique_ptr<TcpClient>> clients_;
};

// The handshake is taken with its line end, so the reply is not lost to a
// reset, and what follows the line end is the session's first text.
TEST_F(DeliveryTest, HandshakeLineEndAndTheBytesBehindIt) {
  start();
  const std::string longest_name(31, 'n');
  const std::string longest = "REGISTER " + longest_name + " " + PASSWORD + "\n";
  ASSERT_EQ(longest.size(), 106u);
  TcpClient registering;
  ASSERT_TRUE(registering.connect(server_.port()));
  ASSERT_TRUE(registering.send(longest));
  EXPECT_TRUE(registering.wait_closed());
  EXPECT_EQ(registering.received(), "Registration successful. Please login.\n");

  TcpClient& bob = login("bob");
  register_user("carol");
  TcpClient carol;
  ASSERT_TRUE(carol.connect(server_.port()));
  ASSERT_TRUE(carol.send(std::string("LOGIN carol ") + PASSWORD + "\r\nfirst words\nsecond "));
  ASSERT_TRUE(carol.recv_until("Authentication successful\nWelcome, carol! You are in room lobby\n"))
      << carol.received();
  ASSERT_TRUE(bob.recv_until("[lobby] carol: first words\n")) << bob.received();
  ASSERT_TRUE(carol.send("half\n"));
  ASSERT_TRUE(bob.recv_until("[lobby] carol: second half\n")) << bob.received();
}

// A handshake line longer than the 105 bytes read (words after the password
// from a hand-made client) is answered from its start; the rest of that line
// reaches nobody, and the lines after it do.
TEST_F(DeliveryTest, RestOfAnOverlongHandshakeLineReachesNobody) {
  start();
  TcpClient& bob = login("bob");
  register_user("carol");
  TcpClient carol;
  ASSERT_TRUE(carol.connect(server_.port()));
  const std::string tail = "tail-of-a-long-handshake-line";
  ASSERT_TRUE(carol.send(std::string("LOGIN carol ") + PASSWORD + " " + std::string(40, 'x') + tail +
                         "\nafter the line\n"));
  ASSERT_TRUE(carol.recv_until("Welcome, carol!")) << carol.received();
  ASSERT_TRUE(bob.recv_until("[lobby] carol: after the line\n")) << bob.received();
  EXPECT_EQ(bob.received().find(tail), std::string::npos) << bob.received();
  EXPECT_EQ(server_.log().find(tail), std::string::npos);
}

// A peer that ends its sending (a script, say) still reads: the replies to
// its last lines reach it before the connection closes.
TEST_F(DeliveryTest, PeerThatStopsSendingStillGetsItsLastReplies) {
  start();
  register_user("sally");
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    TcpClient sally;
    ASSERT_TRUE(sally.connect(server_.port()));
    // Every other time the last line has no line end: the close ends it.
    const char* last = attempt % 2 ? "\n/rooms" : "\n/rooms\n";
    ASSERT_TRUE(sally.send(std::string("LOGIN sally ") + PASSWORD + last));
    ASSERT_EQ(shutdown(sally.fd(), SHUT_WR), 0);
    ASSERT_TRUE(sally.wait_closed());
    EXPECT_EQ(sally.received(),
              "Authentication successful\nWelcome, sally! You are in room lobby\n"
              "Available Rooms:\n- lobby (Members: 1)\n");
  }
}

TEST_F(DeliveryTest, LinesAreMessagesHoweverTheyAreSplitOrJoined) {
  start("max_message_length=16\n");
  TcpClient& alice = login("alice");
  TcpClient& bob = login("bob");
  TcpClient& dave = login("dave");
  ASSERT_TRUE(bob.recv_until("[lobby] dave: dave joined the chat\n"));
  struct {
    std::vector<std::string> sends;  // from alice, in this order
    std::string delivered;           // what bob gets, after the lines before
  } cases[] = {
      {{"one\ntwo\r\nthree\n"}, "[lobby] alice: one\n[lobby] alice: two\n[lobby] alice: three\n"},
      {{"spl", "it\n"}, "[lobby] alice: split\n"},
      {{"a\n\n\r\nb\n"}, "[lobby] alice: a\n[lobby] alice: b\n"},
      {{"sixteen-bytes-ok\r\n"}, "[lobby] alice: sixteen-bytes-ok\n"},
      // A line that passes the limit is refused once, however it arrives,
      // and none of it goes out; the line after it does.
      {{"seventeen-bytes-x\nafter long\n"}, "[lobby] alice: after long\n"},
      {{"0123456789", "0123456789", "0123456789\nafter tail\n"}, "[lobby] alice: after tail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sends));
    bob.clear();
    for (const std::string& bytes : c.sends) ASSERT_TRUE(alice.send(bytes));
    ASSERT_TRUE(bob.recv_until(c.delivered)) << bob.received();
    EXPECT_EQ(bob.received(), c.delivered);
  }
  EXPECT_EQ(server_.log().find("seventeen"), std::string::npos);
  EXPECT_EQ(server_.log().find("0123456789"), std::string::npos);
  alice.clear();
  ASSERT_TRUE(alice.send("/rooms\n"));
  ASSERT_TRUE(alice.recv_until("- lobby (Members: 3)\n"));
  std::string notices = alice.received();
  size_t refusals = 0;
  for (size_t at = notices.find("too long"); at != std::string::npos; at = notices.find("too long", at + 1)) ++refusals;
  EXPECT_EQ(refusals, 2u) << notices;

  // A peer that has never ended a line: one receive is one message.
  bob.clear();
  ASSERT_TRUE(dave.send("no line end"));
  ASSERT_TRUE(bob.recv_until("[lobby] dave: no line end\n"));
  ASSERT_TRUE(dave.send("again"));
  ASSERT_TRUE(bob.recv_until("[lobby] dave: again\n"));
}

// Lines of concurrent senders reach every member in one and the same order,
// each sender's lines in the order sent.
TEST_F(DeliveryTest, MembersSeeConcurrentSendersInOneOrder) {
  start();
  std::vector<TcpClient*> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(&login(numbered("reader", i)));
  std::vector<TcpClient*> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(&login(numbered("writer", i)));
  std::vector<std::thread> threads;
  for (size_t s = 0; s < senders.size(); ++s) {
    threads.emplace_back([&, s] {
      // Lines one by one, so that the senders' lines interleave.
      for (int i = 0; i < LINES_PER_SENDER; ++i) senders[s]->send("n " + std::to_string(i) + "\n");
    });
  }
  for (std::thread& t : threads) t.join();
  const size_t total = senders.size() * LINES_PER_SENDER;
  std::vector<std::vector<std::string>> seen;
  for (TcpClient* reader : readers) {
    for (size_t s = 0; s < senders.size(); ++s) {
      ASSERT_TRUE(reader->recv_until(numbered("writer", s) + ": n " +
                                     std::to_string(LINES_PER_SENDER - 1) + "\n"));
    }
    std::vector<std::string> chat;
    for (const std::string& line : lines_with(reader->received(), "[lobby] w")) {
      if (line.find(": n ") != std::string::npos) chat.push_back(line);
    }
    seen.push_back(chat);
    ASSERT_EQ(chat.size(), total);
  }
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  for (size_t s = 0; s < senders.size(); ++s) {
    std::string prefix = "[lobby] writer" + std::to_string(s) + ": n ";
    int next = 0;
    for (const std::string& line : seen[0]) {
      if (line.rfind(prefix, 0) == 0) {
        EXPECT_EQ(line, prefix + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, LINES_PER_SENDER);
  }
}

// A member that stops reading while more than the kernel buffers go by, then
// reads on, gets every line whole and in the room's order.
TEST_F(DeliveryTest, ReaderThatPausesGetsEveryLineWholeAndInOrder) {
  start("max_send_queue=16777216\n");
  TcpClient& alice = login("alice");
  register_user("paula");
  int paula = connect_quiet_reader(server_.port(), "paula", PASSWORD);
  ASSERT_GE(paula, 0);
  ASSERT_TRUE(alice.recv_until("[lobby] paula: paula joined the chat\n"));
  alice.clear();

  std::string watched;
  const int senders = flood_lobby(alice, 5 * 1024 * 1024, &watched);
  EXPECT_EQ(server_.log().find("DISCONNECT: paula"), std::string::npos) << "dropped while pausing";

  std::string got;
  const size_t expected_count = static_cast<size_t>(senders) * (LINES_PER_SENDER + 1);
  ASSERT_TRUE(read_lines(paula, &got, "[lobby] f", expected_count)) << got.size() << " bytes";
  std::vector<std::string> expected = lines_with(watched, "[lobby] f");
  ASSERT_EQ(expected.size(), expected_count);
  std::vector<std::string> paulas = lines_with(got, "[lobby] f");
  ASSERT_EQ(paulas.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(paulas[i], expected[i]) << "line " << i << " of paula's differs from alice's";
  }
  close(paula);
}

// Past max_send_queue_total for all queues together, the member with the
// largest queue is dropped, and only it: members that stopped reading later
// stay and get every line once they read, and a member that reads keeps up.
TEST_F(DeliveryTest, OutputBudgetDropsOnlyTheLargestQueue) {
  constexpr size_t BUDGET = 16 * 1024 * 1024;
  // The per-member limit lies far above the budget, so only the budget drops.
  start("max_send_queue_total=16777216\nmax_send_queue=67108864\nsocket_send_buffer=16384\n");
  TcpClient& alice = login("alice");
  for (const char* name : {"early", "late1", "late2"}) register_user(name);

  // Each sender logs in, sends its batch, and leaves once alice has it, so
  // that the senders' own queues stay small. Returns what alice got.
  const int prompt_ms = 2000;
  const std::string bulk(1000, 'f');
  int senders = 0;
  auto next_batch = [&]() -> std::string {
    std::string name = numbered("flood", senders++);
    TcpClient& sender = login(name);
    std::string batch;
    for (int i = 0; i < LINES_PER_SENDER; ++i) batch += bulk + " " + name + " " + std::to_string(i) + "\n";
    EXPECT_TRUE(sender.send(batch));
    EXPECT_TRUE(alice.recv_until(name + " " + std::to_string(LINES_PER_SENDER - 1) + "\n", prompt_ms))
        << name << " was not delivered promptly";
    sender.close();
    EXPECT_TRUE(alice.recv_until("[lobby] " + name + ": " + name + " left the chat\n", prompt_ms)) << name;
    std::string got = alice.received();
    alice.clear();
    return got;
  };
  auto dropped = [&] { return server_.log().find("Send queue of ") != std::string::npos; };

  int early = connect_quiet_reader(server_.port(), "early", PASSWORD);
  ASSERT_GE(early, 0);
  ASSERT_TRUE(alice.recv_until("[lobby] early: early joined the chat\n"));
  alice.clear();
  size_t ahead = 0;  // what early has to read beyond the others
  while (ahead < 2 * 1024 * 1024) ahead += next_batch().size();
  ASSERT_FALSE(dropped()) << "dropped with one queue of " << ahead << " bytes";

  int late1 = connect_quiet_reader(server_.port(), "late1", PASSWORD);
  ASSERT_GE(late1, 0);
  int late2 = connect_quiet_reader(server_.port(), "late2", PASSWORD);
  ASSERT_GE(late2, 0);
  ASSERT_TRUE(alice.recv_until("[lobby] late2: late2 joined the chat\n"));
  std::string since_late = alice.received();  // the flood lines in it reach late1 and late2
  alice.clear();
  // About what the three queues hold together; the kernel holds a few KiB
  // of it for each reader, so the drop comes close to the budget.
  size_t queued = ahead + 3 * since_late.size();
  while (!dropped() && queued < BUDGET + 2 * 1024 * 1024) {
    std::string got = next_batch();
    since_late += got;
    queued += 3 * got.size();
  }
  ASSERT_TRUE(server_.wait_log("WARN: Send queue of early exceeded\n")) << queued << " bytes queued";
  EXPECT_GE(queued, BUDGET - 1024 * 1024) << "dropped well below the budget";
  EXPECT_TRUE(server_.wait_log("DISCONNECT: early\n"));
  std::string log = server_.log();
  EXPECT_EQ(log.find("Send queue of late"), std::string::npos) << "a smaller queue was dropped";
  EXPECT_EQ(log.find("DISCONNECT: late"), std::string::npos);

  // early's connection ends once the kernel's few KiB are read.
  size_t rest = 0;
  EXPECT_TRUE(reads_to_end(early, &rest)) << "early's connection stays open";
  EXPECT_LT(rest, 1024u * 1024) << "early got its queue after all";
  close(early);

  alice.clear();
  ASSERT_TRUE(alice.send("/who"));
  ASSERT_TRUE(alice.recv_until("Members of lobby (3): ")) << alice.received();
  ASSERT_TRUE(alice.recv_until("\n"));
  for (const char* name : {"alice", "late1", "late2"}) EXPECT_NE(alice.received().find(name), std::string::npos);
  EXPECT_EQ(alice.received().find("early"), std::string::npos) << alice.received();

  ASSERT_TRUE(alice.send("after the drop"));
  const std::vector<std::string> expected = lines_with(since_late, "[lobby] flood");
  for (int reader : {late1, late2}) {
    std::string got;
    ASSERT_TRUE(read_lines(reader, &got, "[lobby] alice: after the drop", 1)) << got.size() << " bytes";
    std::vector<std::string> lines = lines_with(got, "[lobby] flood");
    EXPECT_TRUE(lines == expected) << "a late reader got " << lines.size() << " of " << expected.size()
                                   << " lines, or other ones";
    close(reader);
  }
}

// SIGTERM while a member's queue is full: what is queued gets a bounded
// time, then every connection closes and the server exits with 0.
TEST_F(DeliveryTest, SigtermWithFullQueuesExitsZeroPromptly) {
  start("max_send_queue=67108864\n");
  TcpClient& alice = login("alice");
  register_user("stuck");
  int stuck = connect_quiet_reader(server_.port(), "stuck", PASSWORD);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(alice.recv_until("[lobby] stuck: stuck joined the chat\n"));
  flood_lobby(alice, 5 * 1024 * 1024);
  EXPECT_EQ(server_.log().find("DISCONNECT: stuck"), std::string::npos);

  auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(server_.stop(SIGTERM, 2000), 0);
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_TRUE(alice.wait_closed());
  close(stuck);
}

}  // namespace
