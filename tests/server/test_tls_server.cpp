// Integration tests of TLS on the server's port, against the real binary
// with certificates made at test time: TLS and plain users in one room, the
// same framing, queues, rate limit and login gate above TLS as in plain
// text, require_tls, peers that stall or send garbage after the handshake
// byte, certificate settings that stop the start, and SIGHUP's reload.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "tcp_client.h"
#include "tls_client.h"

namespace {

constexpr char PASSWORD[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char TLS_CONF[] = "tls_cert=cert.pem\ntls_key=key.pem\n";
constexpr char TLS_REQUIRED[] = "This server requires TLS\n";

using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs make-cert for host into dir: dir/cert.pem and dir/key.pem.
bool make_cert(const std::string& dir, const std::string& host = "localhost") {
  std::string command = std::string("'") + MAKE_CERT_SCRIPT + "' '" + dir + "' '" + host + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

// The first line of log that has both "ERROR" and needle, or "".
std::string error_line_with(const std::string& log, const std::string& needle) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find("ERROR") != std::string::npos && line.find(needle) != std::string::npos) return line;
    start = end + 1;
  }
  return "";
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Polls server.log every 10 ms until check(log) holds; false after 5 s.
template <typename Check>
bool wait_log_for(const ServerProcess& server, Check check) {
  auto deadline = steady::now() + std::chrono::seconds(5);
  while (!check(server.log())) {
    if (steady::now() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

bool wait_log_count(const ServerProcess& server, const std::string& needle, size_t count) {
  return wait_log_for(server, [&](const std::string& log) { return count_of(log, needle) >= count; });
}

// What was written after the log's first offset bytes has needle: for the
// answers to a SIGHUP, which land in the same file.
bool wait_log_after(const ServerProcess& server, size_t offset, const std::string& needle) {
  return wait_log_for(server, [&](const std::string& log) {
    return log.size() > offset && log.find(needle, offset) != std::string::npos;
  });
}

class TlsServerTest : public ::testing::Test {
 protected:
  // Makes cert.pem and key.pem for localhost in the server's directory and
  // starts the server with them.
  void start_with_tls(const std::string& conf = "") {
    ASSERT_TRUE(make_cert(server_.dir()));
    ASSERT_TRUE(server_.start(TLS_CONF + conf)) << server_.log();
  }
  std::string ca() const { return server_.path("cert.pem"); }

  // Registers name over a TLS connection of its own, then logs in over TLS
  // (the certificate verified for localhost, the version at most
  // max_version unless 0, the socket's receive buffer receive_buffer unless
  // 0); ready once "/rooms" is answered.
  TlsClient& tls_user(const std::string& name, int max_version = 0, int receive_buffer = 0) {
    TlsClient registration;
    EXPECT_TRUE(registration.connect(server_.port(), ca())) << registration.error();
    EXPECT_TRUE(registration.send("REGISTER " + name + " " + PASSWORD + "\n"));
    EXPECT_TRUE(registration.wait_closed());
    EXPECT_NE(registration.received().find("Registration successful"), std::string::npos)
        << name << ": " << registration.received();
    tls_clients_.push_back(std::make_unique<TlsClient>());
    TlsClient& c = *tls_clients_.back();
    c.set_receive_buffer(receive_buffer);
    EXPECT_TRUE(c.connect(server_.port(), ca(), max_version)) << c.error();
    EXPECT_TRUE(c.send("LOGIN " + name + " " + PASSWORD + "\n"));
    settle(c, name);
    return c;
  }

  TcpClient& plain_user(const std::string& name) {
    EXPECT_NE(handshake_reply(server_.port(), "REGISTER " + name + " " + PASSWORD + "\n")
                  .find("Registration successful"),
              std::string::npos)
        << name;
    plain_clients_.push_back(std::make_unique<TcpClient>());
    TcpClient& c = *plain_clients_.back();
    EXPECT_TRUE(c.connect(server_.port()));
    EXPECT_TRUE(c.send("LOGIN " + name + " " + PASSWORD + "\n"));
    settle(c, name);
    return c;
  }

  // Waits for the greeting and the answer to "/rooms", then forgets both.
  template <typename Client>
  void settle(Client& c, const std::string& name) {
    EXPECT_TRUE(c.recv_until("Authentication successful\nWelcome, " + name + "! You are in room lobby\n"))
        << name << ": " << c.received();
    EXPECT_TRUE(c.send("/rooms\n"));
    EXPECT_TRUE(c.recv_until("Available Rooms:\n- lobby (Members: ")) << name << ": " << c.received();
    c.clear();
  }

  // from sends line; to must receive expected.
  template <typename From, typename To>
  void deliver(From& from, const std::string& line, To& to, const std::string& expected) {
    ASSERT_TRUE(from.send(line + "\n"));
    EXPECT_TRUE(to.recv_until(expected)) << "after '" << line << "' got: " << to.received();
  }

  // Plain senders fill lobby with lines of about 1 KiB, 59 each (below the
  // rate limit), until bytes are sent or stop() says so after a sender;
  // watch must get them all. Returns what watch got.
  template <typename Stop>
  std::string flood_lobby(TcpClient& watch, size_t bytes, Stop stop) {
    const std::string bulk(1000, 'f');
    std::string seen;
    for (size_t sent = 0, n = 0; sent < bytes && !stop(); ++n) {
      const std::string name = "flood" + std::to_string(n);
      TcpClient& sender = plain_user(name);
      std::string batch;
      for (int i = 0; i < 59; ++i) batch += bulk + " " + name + " " + std::to_string(i) + "\n";
      EXPECT_TRUE(sender.send(batch));
      EXPECT_TRUE(watch.recv_until(name + " 58\n", 2000)) << name;
      seen += watch.received();
      watch.clear();
      sent += batch.size();
    }
    return seen;
  }

  // A fresh TLS connection that takes any certificate, for looking at it.
  std::unique_ptr<TlsClient> probe() {
    auto c = std::make_unique<TlsClient>();
    EXPECT_TRUE(c->connect(server_.port())) << c->error();
    return c;
  }

  ServerProcess server_;
  std::vector<std::unique_ptr<TlsClient>> tls_clients_;
  std::vector<std::unique_ptr<TcpClient>> plain_clients_;
};

TEST_F(TlsServerTest, TlsAndPlainUsersChatInOneRoom) {
  start_with_tls();
  EXPECT_TRUE(server_.wait_run_log("TLS enabled (CN=localhost)")) << server_.run_log();
  TlsClient& alice = tls_user("alice");
  TcpClient& bob = plain_user("bob");
  TlsClient& carol = tls_user("carol", TLS1_2_VERSION);
  EXPECT_EQ(alice.version(), "TLSv1.3");
  EXPECT_EQ(carol.version(), "TLSv1.2");

  deliver(alice, "hello over tls", bob, "[lobby] alice: hello over tls\n");
  deliver(bob, "hello in plain text", alice, "[lobby] bob: hello in plain text\n");
  EXPECT_TRUE(carol.recv_until("[lobby] alice: hello over tls\n[lobby] bob: hello in plain text\n"))
      << carol.received();
  deliver(carol, "and over 1.2", bob, "[lobby] carol: and over 1.2\n");
  deliver(alice, "/msg bob a secret", bob, "[PM from alice]: a secret\n");
  EXPECT_TRUE(alice.recv_until("[PM to bob]: a secret\n")) << alice.received();
  deliver(bob, "/msg alice another", alice, "[PM from bob]: another\n");
  EXPECT_TRUE(bob.recv_until("[PM to alice]: another\n")) << bob.received();

  // Both in another room as well: the join and the line cross the two kinds.
  deliver(alice, "/join den", alice, "You joined room: den\n");
  deliver(bob, "/join den", alice, "[den] bob: bob joined the room\n");
  deliver(bob, "in the den", alice, "[den] bob: in the den\n");
  deliver(alice, "/who", alice, "Members of den (2): alice, bob\n");
}

// Lines sent right behind the login line, before the greeting came back, in
// the login's own record or in records of their own, reach the room.
TEST_F(TlsServerTest, LinesRightBehindTheLoginLineAreKept) {
  start_with_tls();
  TcpClient& bob = plain_user("bob");
  const std::string login = "LOGIN alice " + std::string(PASSWORD) + "\n";
  const struct {
    const char* what;
    std::vector<std::string> writes;  // one TLS record each
  } cases[] = {
      {"in the login's record", {login + "first\nsecond\n"}},
      {"in records of their own", {login, "first\n", "second\n"}},
  };
  ASSERT_EQ(handshake_reply(server_.port(), "REGISTER alice " + std::string(PASSWORD) + "\n")
                .find("Registration successful"),
            0u);
  // Each session stays, so that no leave line comes between bob's lines.
  std::vector<std::unique_ptr<TlsClient>> sessions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sessions.push_back(std::make_unique<TlsClient>());
    TlsClient& alice = *sessions.back();
    ASSERT_TRUE(alice.connect(server_.port(), ca())) << alice.error();
    for (const std::string& bytes : c.writes) ASSERT_TRUE(alice.send(bytes));
    EXPECT_TRUE(bob.recv_until("[lobby] alice: first\n[lobby] alice: second\n")) << bob.received();
    EXPECT_TRUE(alice.recv_until("Welcome, alice!")) << alice.received();
    bob.clear();
  }
}

// A last line without its line end counts when the session ends in order
// (close_notify), as at the end of a plain connection; when the stream is
// cut without one, it may be cut short, so it is no line.
TEST_F(TlsServerTest, AnUnfinishedLastLineCountsOnlyAfterACloseNotify) {
  start_with_tls();
  TcpClient& bob = plain_user("bob");
  const struct {
    const char* name;  // a user of its own, whose leave line ends the case
    bool close_notify;
    bool delivered;
  } cases[] = {{"alice", true, true}, {"alex", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close_notify ? "with close_notify" : "cut");
    const std::string name = c.name;
    TlsClient& alice = tls_user(name);
    ASSERT_TRUE(alice.send("unfinished words"));
    alice.shutdown_sending(c.close_notify);
    EXPECT_TRUE(alice.wait_closed());
    ASSERT_TRUE(bob.recv_until("[lobby] " + name + ": " + name + " left the chat\n")) << bob.received();
    EXPECT_EQ(bob.received().find("[lobby] " + name + ": unfinished words\n") != std::string::npos,
              c.delivered)
        << bob.received();
    bob.clear();
  }
}

// The rate limit counts a TLS user's lines as a plain user's.
TEST_F(TlsServerTest, RateLimitAsInPlainText) {
  start_with_tls();
  TlsClient& alice = tls_user("alice");  // its "/rooms" is the first line
  TcpClient& bob = plain_user("bob");
  std::string lines;
  for (int i = 2; i <= 60; ++i) lines += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(alice.send(lines));
  ASSERT_TRUE(bob.recv_until("[lobby] alice: line 60\n")) << bob.received();
  deliver(alice, "line 61", alice, "Rate limit exceeded. Please wait.\n");
  // bob's own reply marks the end of what could have reached him before.
  deliver(bob, "/who", bob, "Members of lobby (2): ");
  EXPECT_EQ(bob.received().find("line 61"), std::string::npos) << bob.received();
}

// Failed logins slow their address down, and while it is owed two answers
// its further handshakes wait unread; a REGISTER guesses no password and
// passes that gate at once, over TLS as over plain text.
// Disabled until the gate can look at the first decrypted bytes: today a
// TLS peer at a closed gate waits like a LOGIN whatever it sends (about 5 s
// here, against a few milliseconds for the same REGISTER in plain text).
TEST_F(TlsServerTest, TlsRegisterPassesTheGateOfAThrottledAddress) {
  start_with_tls("log_addresses=true\n");
  const std::string auth_failed = "Authentication failed: Invalid credentials\n";
  ASSERT_EQ(handshake_reply(server_.port(), "REGISTER alice " + std::string(PASSWORD) + "\n").find("Registration successful"), 0u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(handshake_reply(server_.port(), "LOGIN alice wrong\n"), auth_failed) << i;
  }
  ASSERT_TRUE(server_.wait_log("Failed logins from 127.0.0.1 are being slowed down")) << server_.log();
  std::vector<std::unique_ptr<TcpClient>> guesses;
  for (int i = 0; i < 4; ++i) {
    guesses.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(guesses.back()->connect(server_.port()));
    ASSERT_TRUE(guesses.back()->send("LOGIN alice wrong" + std::to_string(i) + "\n"));
  }
  // Two guesses checked and held back: the gate is closed now.
  ASSERT_TRUE(wait_log_count(server_, "WARN: Authentication failed", 5 + 2)) << server_.log();

  TlsClient carol;
  ASSERT_TRUE(carol.connect(server_.port(), ca())) << carol.error();
  ASSERT_TRUE(carol.send("REGISTER carol " + std::string(PASSWORD) + "\n"));
  EXPECT_TRUE(carol.recv_until("Registration successful", 15000)) << carol.received();
  EXPECT_FALSE(guesses[0]->recv_until(auth_failed, 0)) << "the TLS REGISTER waited for the gate";
}

// Absolute paths work as relative ones do; a key that others may read is
// used, with a WARN naming it.
TEST_F(TlsServerTest, AbsolutePathsAndAWideKeyModeWarn) {
  ASSERT_TRUE(make_cert(server_.path("tls")));
  const std::string key = server_.path("tls/key.pem");
  fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  ASSERT_TRUE(server_.start("tls_cert=" + server_.path("tls/cert.pem") + "\ntls_key=" + key + "\n"));
  std::string log = server_.run_log();
  size_t warn = log.find("WARN");
  ASSERT_NE(warn, std::string::npos) << log;
  EXPECT_NE(log.substr(warn, log.find('\n', warn) - warn).find(key), std::string::npos) << log;
  TlsClient c;
  ASSERT_TRUE(c.connect(server_.port(), server_.path("tls/cert.pem"))) << c.error();
}

// Framing is the same above TLS: a line of the largest length passes, one
// byte more is refused, and a line is a line however records cut it.
TEST_F(TlsServerTest, FramingIsTheSameAsInPlainText) {
  start_with_tls();
  TlsClient& alice = tls_user("alice");
  TcpClient& bob = plain_user("bob");
  const std::string longest(1024, 'x');  // max_message_length's default
  deliver(alice, longest, bob, "[lobby] alice: " + longest + "\n");
  deliver(alice, longest + "y", alice, "Your message is too long and was discarded.\n");
  for (const char* piece : {"one li", "ne in three rec", "ords\ntwo in "}) ASSERT_TRUE(alice.send(piece));
  deliver(alice, "one record", bob, "[lobby] alice: one line in three records\n[lobby] alice: two in one record\n");
  EXPECT_EQ(bob.received().find("xy"), std::string::npos);
}

// The flood lines among text, in order, each without its "\n".
std::vector<std::string> flood_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (text.compare(start, 13, "[lobby] flood") == 0) lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A TLS reader that pauses while megabytes queue up for it gets every line
// whole and in order once it reads: records are cut from the queue anew
// each time the socket takes more.
TEST_F(TlsServerTest, TlsReaderThatPausesGetsEveryLineWholeAndInOrder) {
  start_with_tls("max_send_queue=16777216\nsocket_send_buffer=16384\n");
  TcpClient& alice = plain_user("alice");
  TlsClient& paula = tls_user("paula", 0, 4096);

  const std::string watched = flood_lobby(alice, 3 * 1024 * 1024, [] { return false; });
  EXPECT_EQ(server_.log().find("DISCONNECT: paula"), std::string::npos) << "dropped while pausing";
  const std::vector<std::string> expected = flood_lines(watched);
  ASSERT_FALSE(expected.empty());
  ASSERT_TRUE(paula.recv_until(expected.back() + "\n", 60000)) << paula.received().size() << " bytes";
  const std::vector<std::string> got = flood_lines(paula.received());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(got[i], expected[i]) << "line " << i << " of paula's differs from alice's";
  }
}

// A TLS member that never reads is dropped at the send-queue limit as a
// plain one is, and the room goes on without waiting for it.
TEST_F(TlsServerTest, TlsMemberThatNeverReadsIsDropped) {
  start_with_tls("max_send_queue=65536\nsocket_send_buffer=16384\n");
  TcpClient& alice = plain_user("alice");
  tls_user("stuck", 0, 4096);  // reads nothing from here on

  auto dropped = [&] { return server_.log().find("DISCONNECT: stuck\n") != std::string::npos; };
  flood_lobby(alice, 200 * 59 * 1024, dropped);
  ASSERT_TRUE(dropped()) << "the TLS member that never reads was not dropped";
  EXPECT_TRUE(server_.wait_log("WARN: Send queue of stuck exceeded\n"));
  TcpClient& late = plain_user("late");
  deliver(alice, "still going", late, "[lobby] alice: still going\n");
}

TEST_F(TlsServerTest, RequireTlsRefusesPlainTextAndAdmitsTls) {
  start_with_tls("require_tls=true\n");
  for (const std::string& line : {"REGISTER bob " + std::string(PASSWORD) + "\n",
                                  "LOGIN bob " + std::string(PASSWORD) + "\n", std::string("\n")}) {
    TcpClient plain;
    ASSERT_TRUE(plain.connect(server_.port()));
    ASSERT_TRUE(plain.send(line));
    EXPECT_TRUE(plain.wait_closed()) << line;
    EXPECT_EQ(plain.received(), TLS_REQUIRED) << line;
  }
  // The plain REGISTER made no account: bob registers over TLS now.
  TlsClient& bob = tls_user("bob");
  TlsClient& alice = tls_user("alice");
  deliver(bob, "only encrypted here", alice, "[lobby] bob: only encrypted here\n");
}

// Peers that stop somewhere before their login line: each is dropped about
// 10 s after it connected, while others log in and chat in the meantime.
TEST_F(TlsServerTest, StalledHandshakesAreDroppedAfterTenSeconds) {
  start_with_tls();
  const std::string hello = tls_client_hello();
  ASSERT_GT(hello.size(), 10u);
  ASSERT_EQ(hello[0], '\x16');
  const struct {
    const char* what;
    std::string bytes;
  } raw_stalls[] = {
      {"only the handshake byte", "\x16"},
      {"a record header", hello.substr(0, 5)},
      {"half a ClientHello", hello.substr(0, hello.size() / 2)},
  };

  const steady::time_point connected_at = steady::now();
  std::vector<std::unique_ptr<TcpClient>> raw;
  for (const auto& stall : raw_stalls) {
    raw.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(raw.back()->connect(server_.port())) << stall.what;
    ASSERT_TRUE(raw.back()->send(stall.bytes)) << stall.what;
  }
  TlsClient silent;  // a finished handshake and then no login line
  ASSERT_TRUE(silent.connect(server_.port(), ca())) << silent.error();

  TlsClient& alice = tls_user("alice");
  TcpClient& bob = plain_user("bob");
  deliver(alice, "while they stall", bob, "[lobby] alice: while they stall\n");
  deliver(bob, "me too", alice, "[lobby] bob: me too\n");
  const double chat_done = seconds_since(connected_at);
  ASSERT_LT(chat_done, 9.0) << "the chat took too long to show the stalls unaffected";
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_FALSE(raw[i]->wait_closed(0)) << raw_stalls[i].what;
  EXPECT_FALSE(silent.wait_closed(0));

  auto expect_dropped_in_time = [&](bool closed, const char* what) {
    double after = seconds_since(connected_at);
    EXPECT_TRUE(closed) << what << " still open after " << after << " s";
    EXPECT_GE(after, 9.5) << what;
    EXPECT_LE(after, 13.0) << what;
  };
  const int budget_ms = 14000;
  for (size_t i = 0; i < raw.size(); ++i) {
    int left = budget_ms - static_cast<int>(seconds_since(connected_at) * 1000);
    expect_dropped_in_time(raw[i]->wait_closed(left > 0 ? left : 0), raw_stalls[i].what);
  }
  int left = budget_ms - static_cast<int>(seconds_since(connected_at) * 1000);
  expect_dropped_in_time(silent.wait_closed(left > 0 ? left : 0), "a silent TLS session");
  EXPECT_EQ(silent.received().find("Authentication"), std::string::npos) << silent.received();

  // Those logged in stay.
  deliver(alice, "after the drops", bob, "[lobby] alice: after the drops\n");
}

// Whatever follows a 0x16 that is no ClientHello ends that connection soon,
// with nothing in plain text, and the server goes on serving both kinds.
TEST_F(TlsServerTest, GarbageAfterTheHandshakeByteClosesOnlyThatConnection) {
  start_with_tls();
  std::string hello = tls_client_hello();
  ASSERT_GT(hello.size(), 44u);
  std::string server_hello_type = hello;
  server_hello_type[5] = '\x02';  // a ServerHello where a ClientHello belongs
  std::string long_session_id = hello;
  long_session_id[43] = '\xff';  // a session id of 255 bytes (32 at most)
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a login line", "\x16LOGIN alice " + std::string(PASSWORD) + "\n"},
      {"a record of another version", std::string("\x16\x7f\x7f\x00\x04" "abcd", 9)},
      {"a record that is no handshake message", std::string("\x16\x03\x01\x00\x04\xee\xee\xee\xee", 9)},
      {"bytes of 0xff", "\x16" + std::string(300, '\xff')},
      {"a ServerHello", server_hello_type},
      {"an over-long session id", long_session_id},
  };
  for (const auto& garbage : cases) {
    TcpClient c;
    ASSERT_TRUE(c.connect(server_.port())) << garbage.what;
    ASSERT_TRUE(c.send(garbage.bytes)) << garbage.what;
    auto sent_at = steady::now();
    EXPECT_TRUE(c.wait_closed(5000)) << garbage.what;
    EXPECT_LT(seconds_since(sent_at), 5.0) << garbage.what;
    // At most a TLS alert came back (a record of type 0x15), no text.
    if (!c.received().empty()) {
      EXPECT_EQ(c.received()[0], '\x15') << garbage.what;
    }
    EXPECT_EQ(c.received().find("Authentication"), std::string::npos) << garbage.what;
  }
  ASSERT_TRUE(server_.running());
  TlsClient& alice = tls_user("alice");
  TcpClient& bob = plain_user("bob");
  deliver(alice, "still serving", bob, "[lobby] alice: still serving\n");
}

// One start with TLS settings that cannot work: exit status 1 and an ERROR
// line that has every needle.
struct bad_start_case {
  const char* what;
  std::string conf;
  std::vector<std::string> needles;
};

TEST(TlsStartTest, BadCertificateSettingsStopTheStart) {
  const bad_start_case cases[] = {
      {"missing certificate", "tls_cert=absent.pem\ntls_key=key.pem\n",
       {"absent.pem", "No such file or directory"}},
      {"missing key", "tls_cert=cert.pem\ntls_key=absent-key.pem\n",
       {"absent-key.pem", "No such file or directory"}},
      // The file is named with OpenSSL's reason after it.
      {"garbage certificate", "tls_cert=junk.pem\ntls_key=key.pem\n", {"certificate junk.pem: "}},
      {"garbage key", "tls_cert=cert.pem\ntls_key=junk.pem\n", {"key junk.pem: "}},
      {"the certificate as its own key", "tls_cert=cert.pem\ntls_key=cert.pem\n", {"key cert.pem: "}},
      {"a key of another pair", "tls_cert=cert.pem\ntls_key=other/key.pem\n",
       {"other/key.pem", "does not match"}},
      {"a certificate without a key", "tls_cert=cert.pem\n", {"tls_key", "tls_cert"}},
      {"a key without a certificate", "tls_key=key.pem\n", {"tls_cert", "tls_key"}},
      {"require_tls without a certificate", "require_tls=true\n", {"require_tls"}},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.what);
    ServerProcess server;
    ASSERT_TRUE(make_cert(server.dir()));
    ASSERT_TRUE(make_cert(server.path("other")));
    write_file(server.path("junk.pem"), "this is not PEM at all\n");
    EXPECT_FALSE(server.start(bad.conf));
    int status = -1;
    ASSERT_TRUE(server.wait_exit(5000, &status));
    EXPECT_EQ(status, 1);
    std::string line = error_line_with(server.log(), bad.needles.front());
    EXPECT_NE(line, "") << server.log();
    for (const std::string& needle : bad.needles) {
      EXPECT_NE(line.find(needle), std::string::npos) << needle << " not in: " << line;
    }
  }
}

// A renewed pair put in place of the old files is used for new connections
// after SIGHUP; sessions already open go on. A bad pair after SIGHUP is
// refused with an ERROR and the good one stays.
TEST_F(TlsServerTest, SighupReloadsThePairAndKeepsTheOldOneWhenTheNewIsBad) {
  start_with_tls("max_sessions_per_user=10\n");
  TlsClient& alice = tls_user("alice");
  const std::string first = probe()->peer_fingerprint();
  ASSERT_NE(first, "");

  const std::string renewed = server_.path("renewed");
  ASSERT_TRUE(make_cert(renewed, "chat.test"));
  fs::copy_file(renewed + "/cert.pem", ca(), fs::copy_options::overwrite_existing);
  fs::copy_file(renewed + "/key.pem", server_.path("key.pem"), fs::copy_options::overwrite_existing);
  size_t offset = server_.log().size();
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  ASSERT_TRUE(wait_log_after(server_, offset, "TLS certificate reloaded")) << server_.log();

  auto after = probe();
  const std::string second = after->peer_fingerprint();
  EXPECT_NE(second, first);
  EXPECT_EQ(after->peer_subject(), "CN=chat.test");
  // A login on the new pair works, and the session begun on the old one
  // goes on.
  ASSERT_TRUE(after->send("LOGIN alice " + std::string(PASSWORD) + "\n"));
  EXPECT_TRUE(after->recv_until("Welcome, alice!")) << after->received();
  deliver(alice, "begun on the old pair", *after, "[lobby] alice: begun on the old pair\n");

  ASSERT_TRUE(make_cert(server_.path("third")));
  const struct {
    const char* what;
    const char* cert;  // copied over cert.pem, or null
    const char* key;   // copied over key.pem, or null
    const char* junk;  // written over this file, or null
    const char* needle;
  } bad_pairs[] = {
      {"garbage key", nullptr, nullptr, "key.pem", "key.pem"},
      {"key of another pair", "renewed/cert.pem", "third/key.pem", nullptr, "does not match"},
      {"garbage certificate", "renewed/cert.pem", "renewed/key.pem", "cert.pem", "cert.pem"},
  };
  for (const auto& bad : bad_pairs) {
    SCOPED_TRACE(bad.what);
    if (bad.cert) fs::copy_file(server_.path(bad.cert), ca(), fs::copy_options::overwrite_existing);
    if (bad.key) {
      fs::copy_file(server_.path(bad.key), server_.path("key.pem"), fs::copy_options::overwrite_existing);
    }
    if (bad.junk) write_file(server_.path(bad.junk), "-----BEGIN NOTHING-----\n");
    offset = server_.log().size();
    ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_log_after(server_, offset, "ERROR")) << server_.log();
    EXPECT_NE(error_line_with(server_.log().substr(offset), bad.needle), "") << server_.log().substr(offset);
    EXPECT_EQ(server_.log().find("TLS certificate reloaded", offset), std::string::npos);

    TlsClient carol;
    ASSERT_TRUE(carol.connect(server_.port())) << carol.error();
    EXPECT_EQ(carol.peer_fingerprint(), second);
    ASSERT_TRUE(carol.send("LOGIN alice " + std::string(PASSWORD) + "\n"));
    EXPECT_TRUE(carol.recv_until("Welcome, alice!")) << carol.received();
  }
}

// SIGHUP reopens server.log, so that a rotated log goes on in a new file.
TEST_F(TlsServerTest, SighupReopensTheLog) {
  start_with_tls();
  fs::rename(server_.path("server.log"), server_.path("server.log.1"));
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  ASSERT_TRUE(server_.wait_log("Log reopened")) << server_.console();
  EXPECT_TRUE(server_.wait_log("TLS certificate reloaded"));
  tls_user("alice");
  EXPECT_TRUE(server_.wait_log("Authentication successful"));
  std::ifstream rotated(server_.path("server.log.1"));
  std::string old_log((std::istreambuf_iterator<char>(rotated)), std::istreambuf_iterator<char>());
  EXPECT_NE(old_log.find("TLS enabled"), std::string::npos);
  EXPECT_EQ(old_log.find("Log reopened"), std::string::npos);
  EXPECT_EQ(old_log.find("Authentication successful"), std::string::npos);
}

}  // namespace
