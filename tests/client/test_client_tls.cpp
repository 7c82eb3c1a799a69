// The real client against a small TLS server inside the test, with
// certificates made for the test: verification before any credential.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pty_client.h"
#include "scratch_dir.h"

namespace {

// The TLS tests here bind this one port, so two of them cannot run at the same moment in one
// network namespace.
constexpr int tls_port = 9443;
// Spliced unquoted into shell commands, where it splits into separate arguments. With -nodes the
// key is stored without a passphrase, so nothing stops to ask for one.
const char subject_key[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// Goes through the shell and discards what the command prints. system() returns a wait status, so
// 0 means a normal exit with status 0; a program that cannot be found counts as a failure too.
bool run(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test CA; a certificate it signed for localhost, one it signed for
// another name, and one for localhost that signs itself.
class certificates {
 public:
  bool make() {
    // The CA comes first because signed_for() reads ca.pem and ca.key. The && chain stops at the
    // first command that fails, so true means that every file was made.
    if (dir.path().empty()) return false;
    const std::string d = dir.path() + "/";
    return run("openssl req -x509 " + std::string(subject_key) + " -keyout " + d + "ca.key -out " + d +
               "ca.pem -days 2 -subj /CN=Test-CA") &&
           signed_for("localhost", "DNS:localhost,IP:127.0.0.1") &&
           signed_for("other", "DNS:other.example") &&
           run("openssl req -x509 " + std::string(subject_key) + " -keyout " + d + "self.key -out " + d +
               "self.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost");
  }
  std::string file(const std::string& name) const { return dir.file(name); }

 private:
  // Leaves name.ext, name.key, name.csr and name.pem in the scratch directory; the tests use the
  // .pem and .key files. The CA's files must exist already.
  bool signed_for(const std::string& name, const std::string& alt_names) {
    const std::string d = dir.path() + "/" + name;
    FILE* ext = fopen((d + ".ext").c_str(), "w");
    if (!ext) return false;
    fprintf(ext, "subjectAltName=%s\n", alt_names.c_str());
    fclose(ext);
    // The request carries only the common name. The alternative names reach the certificate
    // through -extfile at the signing step, since "x509 -req" does not take extensions over from a
    // request by default. -CAcreateserial makes the CA's serial file when there is none yet, as at
    // the first signing.
    return run("openssl req " + std::string(subject_key) + " -keyout " + d + ".key -out " + d +
               ".csr -subj /CN=" + name) &&
           run("openssl x509 -req -in " + d + ".csr -CA " + dir.file("ca.pem") + " -CAkey " +
               dir.file("ca.key") + " -CAcreateserial -days 2 -out " + d + ".pem -extfile " + d + ".ext");
  }
  ScratchDir dir{"chat-tls"};
};

// Accepts one TLS connection on 127.0.0.1:tls_port in a thread and records
// the plain text that arrives; answers a LOGIN as a server would.
class fake_tls_server {
 public:
  // The thread starts only once listen() has succeeded, so a client may connect as soon as this
  // returns true: the connection waits in the backlog until serve() accepts it. After a false
  // return no thread runs, and the destructor releases whatever had been opened.
  bool start(const std::string& cert, const std::string& key) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ || SSL_CTX_use_certificate_chain_file(context_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The port is bound again for each server in turn. Without this option, a connection of the
    // previous one still in TIME_WAIT could make bind() fail.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tls_port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      return false;
    }
    worker_ = std::thread([this] { serve(); });
    return true;
  }
  // Waits for the connection to end; what it received, in order.
  std::string finish() {
    // A test calls this and the destructor calls it again; the second call finds nothing to join.
    // The join also makes it valid to read received_ without a lock.
    if (worker_.joinable()) worker_.join();
    return received_;
  }
  ~fake_tls_server() {
    // Must come first: the worker still uses the listener and the context until it is joined.
    finish();
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(context_);
  }

 private:
  void serve() {
    pollfd ready = {listener_, POLLIN, 0};
    // Without this limit, a client that never connects would leave the worker in accept() and
    // finish() waiting for ever.
    if (poll(&ready, 1, 10000) <= 0) return;
    int fd = accept(listener_, nullptr, nullptr);
    timeval limit{5, 0};
    // Limits each receive on the connection, handshake included. A client that goes silent for
    // five seconds makes the SSL call fail, and the worker ends.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* tls = SSL_new(context_);
    SSL_set_fd(tls, fd);
    // Only text read after a completed handshake gets into received_. A client that breaks off
    // over the certificate therefore leaves it empty, which is what the failure cases check.
    if (SSL_accept(tls) == 1) {
      char buffer[4096];
      int got;
      while ((got = SSL_read(tls, buffer, sizeof buffer)) > 0) {
        // Looked up before the append, so that the reply goes out once, at the read that first
        // completes the word. The search covers all the text so far: if "LOG" and "IN alice_1"
        // arrive in two reads, the second one triggers the reply.
        bool login_now = received_.find("LOGIN ") == std::string::npos;
        received_.append(buffer, static_cast<size_t>(got));
        if (login_now && received_.find("LOGIN ") != std::string::npos) {
          const char reply[] = "Authentication successful\nWelcome, alice_1! You are in room lobby\n";
          // The size less one keeps the terminating NUL out of the stream.
          SSL_write(tls, reply, sizeof reply - 1);
        }
      }
    }
    SSL_free(tls);
    close(fd);
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::thread worker_;
  std::string received_;  // written by the worker only until finish() joins it
};

// Made once for all the tests here, on first use.
certificates& test_certificates() {
  static certificates made;
  return made;
}

class ClientTls : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The result is kept in made_, so that SetUp() can
  // fail each test with a clear message when openssl did not work.
  static void SetUpTestSuite() { made_ = test_certificates().make(); }
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the certificates"; }
  static bool made_;
  certificates& certs = test_certificates();
};
bool ClientTls::made_ = false;

TEST_F(ClientTls, VerifiedServerGetsTheLoginAndTheBannerNamesTheVersion) {
  fake_tls_server server;
  ASSERT_TRUE(server.start(certs.file("localhost.pem"), certs.file("localhost.key")));
  pty_client client;
  // TLS is switched on by the environment here; the failure cases use --tls instead.
  ASSERT_TRUE(client.start(INPUT_PIPE, {"--host", "localhost", "--port", std::to_string(tls_port), "--ca",
                                        certs.file("ca.pem")},
                           {"CHAT_TLS=1"}));
  // Typed in one go: the menu choice, the name, the password and then a chat line.
  client.type("1\nalice_1\nSecret123\nhello over tls\n");
  ASSERT_TRUE(client.read_until("Successfully connected to server! (TLS 1.3)", 10000)) << client.output();
  ASSERT_TRUE(client.read_until("Welcome, alice_1!")) << client.unmatched();
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  std::string received = server.finish();
  // rfind() with position 0 matches only at the very start, so nothing may be sent ahead of the
  // LOGIN line.
  EXPECT_EQ(received.rfind("LOGIN alice_1 ", 0), 0u) << received;
  // The line end in front shows that the chat text arrived as a line of its own, after the login.
  EXPECT_NE(received.find("\nhello over tls\n"), std::string::npos) << received;
  EXPECT_EQ(client.output().find("not encrypted"), std::string::npos);
}

TEST_F(ClientTls, FailedVerificationStopsBeforeAnyCredential) {
  // The reason is looked for as a part of the output, so "self" fits whether OpenSSL writes "self
  // signed" or "self-signed". The last case presents the good localhost certificate and fails only
  // because --ca is left out.
  const struct {
    const char* what;
    const char* cert;
    bool with_ca;
    const char* reason;
  } cases[] = {
      {"another host's certificate", "other", true, "Certificate verify failed: hostname mismatch"},
      {"a self-signed certificate without --ca", "self", false, "Certificate verify failed: self"},
      {"a certificate from a CA that is not trusted", "localhost", false,
       "Certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so that its destructor closes the listener before the next case binds
    // the same port.
    fake_tls_server server;
    ASSERT_TRUE(server.start(certs.file(std::string(c.cert) + ".pem"), certs.file(std::string(c.cert) + ".key")))
        << c.what;
    std::vector<std::string> args = {"--tls", "--host", "localhost", "--port", std::to_string(tls_port)};
    if (c.with_ca) args.insert(args.end(), {"--ca", certs.file("ca.pem")});
    pty_client client;
    ASSERT_TRUE(client.start(INPUT_PIPE, args));
    // The login is typed although it must not be used: with the credentials at hand, an empty
    // finish() below shows that the client held them back.
    client.type("1\nalice_1\nSecret123\n");
    EXPECT_TRUE(exited_with(client.wait_exit(10000), 1)) << c.what;
    EXPECT_NE(client.output().find(c.reason), std::string::npos) << c.what << ": " << client.output();
    EXPECT_EQ(client.output().find("Choice"), std::string::npos) << c.what << ": verified before the menu";
    EXPECT_EQ(server.finish(), "") << c.what;
  }
}

// Needs the right to change the addresses of the network namespace. A second run in the same
// namespace fails at the first step, because the address is then already there.
TEST(ClientPlainText, AnotherHostIsWarnedAboutBeforeTheFirstPrompt) {
  // An address of this namespace's own that is no loopback address.
  ASSERT_TRUE(run("ip addr add 10.9.8.7/32 dev lo"));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9444);
  inet_pton(AF_INET, "10.9.8.7", &address.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept(): the kernel completes the connection from the backlog, which is enough
  // for the client to reach its menu.
  ASSERT_EQ(listen(listener, 4), 0);
  pty_client client;
  ASSERT_TRUE(client.start(INPUT_PIPE, {"--host", "10.9.8.7:9444"}));
  // The warning and the menu are matched as one string, so no other text may stand between them.
  EXPECT_TRUE(client.read_until("\033[1;31mWarning: this connection is not encrypted\033[0m\n" + menu))
      << client.output();
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  close(listener);
}

}  // namespace
