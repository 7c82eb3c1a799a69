// Thousands of hostile handshakes and session lines from a seeded generator:
// the server neither crashes nor stops serving, and a valid login still works.
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "server_process.h"
#include "tcp_client.h"

namespace {

constexpr uint32_t SEED = 20261222;  // change to explore; failures print it
constexpr int CASES = 2000;
constexpr int SESSIONS = 4;

TEST(RandomInput, ServerSurvivesHostileHandshakesAndSessionLines) {
  ServerProcess server;
  // The steady sessions and a fresh one at the end share one account.
  ASSERT_TRUE(server.start("banned_words=spam,\033[\nmax_message_length=700\nmotd=%s%n\n"
                           "max_sessions_per_user=" + std::to_string(SESSIONS + 1) + "\n"));
  const int port = server.port();
  ASSERT_TRUE(register_account(port, "steady", FAULT_PASSWORD));
  ASSERT_TRUE(register_account(port, "witness", FAULT_PASSWORD));
  std::vector<std::unique_ptr<TcpClient>> sessions;
  for (int i = 0; i < SESSIONS; ++i) {
    sessions.push_back(std::make_unique<TcpClient>());
    ASSERT_EQ(login_session(*sessions.back(), port, "steady", FAULT_PASSWORD), 1);
  }

  hostile_bytes generator(SEED);
  for (int n = 0; n < CASES; ++n) {
    const bool as_handshake = generator.between(0, 1) == 0;
    const int split = generator.between(0, 3);  // 0: the bytes go in two sends
    const std::string bytes = as_handshake ? generator.handshake() : generator.session_line();
    SCOPED_TRACE("seed " + std::to_string(SEED) + " case " + std::to_string(n) +
                 (as_handshake ? " handshake " : " session line ") + describe_bytes(bytes));
    const size_t cut = split == 0 && bytes.size() > 1 ? bytes.size() / 2 : bytes.size();

    if (as_handshake) {
      // Each from an address of its own: these are no password guesses, and
      // the answers to the failed logins of one address would be held back.
      TcpClient peer;
      const std::string source =
          "127.3." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      ASSERT_TRUE(peer.connect_from(source.c_str(), port));
      ASSERT_TRUE(peer.send(bytes.substr(0, cut)));
      if (cut < bytes.size()) peer.send(bytes.substr(cut));  // may meet a closed peer
      // Whatever it was, the acceptor answers and closes, or the connection
      // is a session of a name that the generator happened to register.
      if (!peer.wait_closed(5000)) {
        ASSERT_NE(peer.received().find("Authentication successful"), std::string::npos)
            << "handshake neither answered nor closed; got: " << describe_bytes(peer.received());
      }
    } else {
      TcpClient& session = *sessions[static_cast<size_t>(generator.between(0, SESSIONS - 1))];
      ASSERT_TRUE(session.send(bytes.substr(0, cut)));
      if (cut < bytes.size()) {
        ASSERT_TRUE(session.send(bytes.substr(cut)));
      }
    }
    for (auto& session : sessions) ASSERT_TRUE(drain_nonblocking(session->fd()));
  }

  // Every session still answers. The line end in front ends whatever hostile
  // line the server still holds unfinished; a "/rooms" that TCP joined to
  // the last hostile receive of a peer that ends no lines is no "/rooms",
  // the next one is. Each session has sent far more than 60 lines this
  // minute, so the rate-limit reply may be the answer.
  for (auto& session : sessions) {
    session->clear();
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      ASSERT_TRUE(session->send("\n/rooms\n"));
      answered = session->recv_until("Available Rooms:\n", 2000) ||
                 session->received().find("Rate limit exceeded") != std::string::npos;
    }
    EXPECT_TRUE(answered) << describe_bytes(session->received());
  }
  ASSERT_TRUE(server.running());
  TcpClient fresh;
  EXPECT_EQ(login_session(fresh, port, "steady", FAULT_PASSWORD), 1)
      << describe_bytes(fresh.received());
  // steady's rate window is spent across all its sessions, the fresh one
  // too; another account's line still reaches every session of steady.
  TcpClient witness;
  ASSERT_EQ(login_session(witness, port, "witness", FAULT_PASSWORD), 1);
  for (auto& session : sessions) session->clear();
  fresh.clear();
  ASSERT_TRUE(witness.send("/msg steady still there"));
  for (auto& session : sessions) {
    EXPECT_TRUE(session->recv_until("[PM from witness]: still there\n"))
        << describe_bytes(session->received());
  }
  EXPECT_TRUE(fresh.recv_until("[PM from witness]: still there\n")) << describe_bytes(fresh.received());
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
