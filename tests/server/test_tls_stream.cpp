// One connection's TLS session against a client in OpenSSL over a socket
// pair: handshakes, both directions, a full socket, the ways a session
// ends, garbage and stalls in the handshake, and a reloaded certificate.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "net/tls.h"
#include "net/tls_sniff.h"
#include "net/tls_stream.h"
#include "scratch_dir.h"
#include "test_tls_support.h"

namespace {

using io = tls_stream::io;

// The bytes of a client's first flight, a complete ClientHello record.
std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* written = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), written);  // ssl owns both
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  const long length = BIO_get_mem_data(written, &data);
  std::string hello(data, static_cast<size_t>(length > 0 ? length : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Reads from the server's stream until want_read, appending to *out.
io server_read_all(tls_stream& server, std::string* out) {
  char buffer[512];
  for (;;) {
    size_t got = 0;
    const io result = server.read(buffer, sizeof buffer, &got);
    if (result != io::ok) return result;
    out->append(buffer, got);
  }
}

// Waits (bounded) until the server's stream has read at least size bytes or
// ends; returns the last result.
io server_read_until(tls_stream& server, int fd, size_t size, std::string* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  io result = io::want_read;
  while (out->size() < size && std::chrono::steady_clock::now() < deadline) {
    result = server_read_all(server, out);
    if (result != io::want_read) break;
    wait_readable(fd, -1, 100);
  }
  return result;
}

class TlsStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // as the server does: a peer that left is an error, not an end
    dir_ = std::make_unique<ScratchDir>("chat-tls-stream");
    first_ = make_cert_pair(dir_->file("first"));
    second_ = make_cert_pair(dir_->file("second"));
    std::string error;
    context_ = tls_context::load(first_.cert, first_.key, &error);
    ASSERT_NE(context_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    context_.reset();
    dir_.reset();
  }

  // A socket pair with the server's stream and a client trusting ca.
  struct session {
    socket_pair sockets = make_socket_pair();
    std::unique_ptr<tls_stream> server;
    std::unique_ptr<tls_test_client> client;
  };
  static std::unique_ptr<session> open_session(const tls_context& context, const std::string& ca,
                                               int max_version = 0) {
    auto s = std::make_unique<session>();
    s->server = std::make_unique<tls_stream>(context, s->sockets.server.get());
    s->client = std::make_unique<tls_test_client>(s->sockets.client.get(), ca, max_version);
    return s;
  }
  static std::unique_ptr<session> connected(const std::string& ca = first_.cert) {
    std::unique_ptr<session> s = open_session(*context_, ca);
    EXPECT_TRUE(pump_handshake(*s->server, s->sockets.server.get(), *s->client));
    return s;
  }

  static std::unique_ptr<ScratchDir> dir_;
  static cert_pair first_;
  static cert_pair second_;
  static std::shared_ptr<tls_context> context_;  // of first_
};

std::unique_ptr<ScratchDir> TlsStream::dir_;
cert_pair TlsStream::first_;
cert_pair TlsStream::second_;
std::shared_ptr<tls_context> TlsStream::context_;

TEST_F(TlsStream, HandshakeThenLinesBothWays) {
  struct version_case {
    int client_max;
    const char* expected;
  };
  const version_case cases[] = {{0, "TLSv1.3"}, {TLS1_2_VERSION, "TLSv1.2"}};
  for (const version_case& c : cases) {
    std::unique_ptr<session> s = open_session(*context_, first_.cert, c.client_max);
    EXPECT_EQ(s->server->version(), "");
    ASSERT_TRUE(pump_handshake(*s->server, s->sockets.server.get(), *s->client)) << c.expected;
    EXPECT_TRUE(s->server->handshake_done());
    EXPECT_EQ(s->server->version(), c.expected);
    EXPECT_EQ(SSL_get_verify_result(s->client->ssl()), X509_V_OK);

    const std::string login = "LOGIN alice 5e884898da28\n";
    ASSERT_TRUE(s->client->send_all(login));
    std::string received;
    server_read_until(*s->server, s->sockets.server.get(), login.size(), &received);
    EXPECT_EQ(received, login) << c.expected;

    const std::string reply = "Authentication successful\n";
    size_t written = 0;
    ASSERT_EQ(s->server->write(reply.data(), reply.size(), &written), io::ok) << c.expected;
    EXPECT_EQ(written, reply.size());
    std::string answer;
    wait_readable(s->sockets.client.get(), -1, 5000);
    EXPECT_EQ(s->client->read_available(&answer), 1);
    EXPECT_EQ(answer, reply) << c.expected;
  }
}

// The server writes a long stream into a socket that takes little at a
// time, as an output queue would: the front of what is left, from a fresh
// copy at each attempt. The client must get every byte in order.
TEST_F(TlsStream, WritesThroughAFullSocketInOrder) {
  std::unique_ptr<session> s = connected();
  const int small = 4096;
  setsockopt(s->sockets.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(s->sockets.client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  std::string stream(256 * 1024, '\0');
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>('a' + i % 23);
  size_t sent = 0;
  int want_writes = 0;
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < stream.size() && std::chrono::steady_clock::now() < deadline) {
    if (sent < stream.size()) {
      const std::string front = stream.substr(sent, 3 * TLS_RECORD_PLAINTEXT);  // moves each time
      size_t written = 0;
      const io result = s->server->write(front.data(), front.size(), &written);
      ASSERT_TRUE(result == io::ok || result == io::want_write) << s->server->error_text();
      ASSERT_LE(written, front.size());
      sent += written;
      want_writes += result == io::want_write;
    }
    ASSERT_EQ(s->client->read_available(&received), 1);
    if (sent < stream.size()) wait_readable(s->sockets.client.get(), -1, 10);
  }
  EXPECT_GT(want_writes, 0) << "the socket never filled up";
  ASSERT_EQ(received.size(), stream.size());
  EXPECT_TRUE(received == stream) << "bytes out of order or changed";
}

// A client sends its first line right behind its last handshake message:
// the line must be there for the read that follows the handshake, with no
// readiness event in between.
TEST_F(TlsStream, TheFirstLineFollowsTheHandshakeAtOnce) {
  std::unique_ptr<session> s = open_session(*context_, first_.cert);
  ASSERT_EQ(s->client->connect_step(), 0);      // ClientHello
  ASSERT_EQ(s->server->handshake(), io::want_read);  // the server's flight
  ASSERT_EQ(s->client->connect_step(), 1);      // Finished
  const std::string login = "LOGIN alice 5e884898da28\n";
  ASSERT_TRUE(s->client->send_all(login));
  ASSERT_EQ(s->server->handshake(), io::ok);
  // Read-ahead took the line from the socket with the Finished message.
  EXPECT_TRUE(s->server->pending_input());
  std::string received;
  EXPECT_EQ(server_read_all(*s->server, &received), io::want_read);
  EXPECT_EQ(received, login);
}

// Bytes already decrypted wait inside OpenSSL, where no readiness event
// announces them: pending_input() must.
TEST_F(TlsStream, ReportsInputHeldInsideTheSession) {
  std::unique_ptr<session> s = connected();
  const std::string line(300, 'x');
  ASSERT_TRUE(s->client->send_all(line));
  wait_readable(s->sockets.server.get(), -1, 5000);

  char small[10];
  size_t got = 0;
  ASSERT_EQ(s->server->read(small, sizeof small, &got), io::ok);
  EXPECT_EQ(got, sizeof small);
  EXPECT_TRUE(s->server->pending_input());
  std::string rest;
  EXPECT_EQ(server_read_all(*s->server, &rest), io::want_read);
  EXPECT_EQ(rest.size(), line.size() - sizeof small);
  EXPECT_FALSE(s->server->pending_input());
  EXPECT_EQ(s->server->read(small, 0, &got), io::ok);
  EXPECT_EQ(got, 0u);
}

// A close_notify is an orderly end; the socket's end without one may be a
// cut made on the path and is an error.
TEST_F(TlsStream, TellsAnOrderlyEndFromACut) {
  std::unique_ptr<session> orderly = connected();
  orderly->client->close_notify();
  std::string ignored;
  EXPECT_EQ(server_read_until(*orderly->server, orderly->sockets.server.get(), 1, &ignored),
            io::closed);

  std::unique_ptr<session> cut = connected();
  ASSERT_TRUE(cut->client->send_all("half a li"));
  cut->sockets.client.reset();
  std::string received;
  EXPECT_EQ(server_read_until(*cut->server, cut->sockets.server.get(), 100, &received), io::error);
  EXPECT_EQ(received, "half a li");
  EXPECT_NE(cut->server->error_text(), "");
  EXPECT_TRUE(cut->server->peer_vanished()) << cut->server->error_text();
  size_t got = 0;
  char byte;
  EXPECT_EQ(cut->server->read(&byte, 1, &got), io::error) << "a failed session stays failed";
  EXPECT_EQ(cut->server->write("x", 1, &got), io::error);
  cut->server->shutdown_send();  // must neither crash nor send after a failure
}

TEST_F(TlsStream, ShutdownSendReachesTheClient) {
  std::unique_ptr<session> s = connected();
  s->server->shutdown_send();
  wait_readable(s->sockets.client.get(), -1, 5000);
  std::string nothing;
  EXPECT_EQ(s->client->read_available(&nothing), 0);
  EXPECT_EQ(nothing, "");
}

// Bytes after a 0x16 that cannot begin a handshake fail it at once.
TEST_F(TlsStream, GarbageAfterTheHandshakeByteFails) {
  const std::string hello = client_hello();
  std::string bad_version = hello;
  bad_version[1] = '\x09';
  const std::string cases[] = {
      "\x16garbage line\n",
      std::string("\x16\x03\x01\x00\x04" "ABCD", 9),       // a record with no handshake in it
      std::string("\x16\x03\x03\xff\xff", 5),              // a record longer than any may be
      std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9),  // an empty ClientHello
      bad_version,
  };
  for (const std::string& bytes : cases) {
    socket_pair sockets = make_socket_pair();
    ASSERT_EQ(send(sockets.client.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(connection_kind_peek(sockets.server.get()), connection_kind::tls);
    tls_stream server(*context_, sockets.server.get());
    EXPECT_EQ(server.handshake(), io::error) << testing::PrintToString(bytes);
    EXPECT_NE(server.error_text(), "") << testing::PrintToString(bytes);
    EXPECT_FALSE(server.peer_vanished()) << testing::PrintToString(bytes);
    EXPECT_EQ(server.handshake(), io::error) << testing::PrintToString(bytes);
  }
}

// A peer that stops anywhere in its handshake leaves the server waiting
// for input, never blocked: the caller's timer ends it.
TEST_F(TlsStream, AStalledHandshakeOnlyWaits) {
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 10u);
  const size_t cuts[] = {1, 5, hello.size() / 2, hello.size()};
  for (const size_t cut : cuts) {
    socket_pair sockets = make_socket_pair();
    ASSERT_EQ(send(sockets.client.get(), hello.data(), cut, 0), static_cast<ssize_t>(cut));
    tls_stream server(*context_, sockets.server.get());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(server.handshake(), io::want_read) << "cut at " << cut << ", call " << i;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << cut;
    EXPECT_FALSE(server.handshake_done());
  }
}

// New connections get the pair loaded last; a session begun before keeps
// working on the old one, even once nothing else holds it.
TEST_F(TlsStream, NewConnectionsUseTheReloadedPair) {
  tls_contexts contexts;
  std::string error;
  ASSERT_TRUE(contexts.reload(first_.cert, first_.key, &error)) << error;
  auto before = open_session(*contexts.current(), first_.cert);
  ASSERT_TRUE(pump_handshake(*before->server, before->sockets.server.get(), *before->client));

  ASSERT_TRUE(contexts.reload(second_.cert, second_.key, &error)) << error;
  auto distrusted = open_session(*contexts.current(), first_.cert);
  EXPECT_FALSE(pump_handshake(*distrusted->server, distrusted->sockets.server.get(),
                              *distrusted->client))
      << "the client that trusts only the first pair still got it";
  auto after = open_session(*contexts.current(), second_.cert);
  EXPECT_TRUE(pump_handshake(*after->server, after->sockets.server.get(), *after->client));

  ASSERT_TRUE(before->client->send_all("still here\n"));
  std::string received;
  server_read_until(*before->server, before->sockets.server.get(), 11, &received);
  EXPECT_EQ(received, "still here\n");
  size_t written = 0;
  EXPECT_EQ(before->server->write("ok\n", 3, &written), io::ok);
}

}  // namespace
