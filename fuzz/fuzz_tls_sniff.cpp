// Fuzz target: the first-bytes test of a fresh connection, and what the
// TLS side then makes of the same bytes. The answer must depend on the first
// byte alone; a connection taken for TLS must end its handshake in a bounded
// number of steps, whatever follows the 0x16, once its peer has stopped
// sending, and never block.
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "net/tls.h"
#include "net/tls_sniff.h"
#include "net/tls_stream.h"

namespace {

constexpr size_t LONGEST_INPUT = 16384;  // fits a socket pair's buffer at once
constexpr int MAX_STEPS = 64;        // far more than any handshake takes

std::shared_ptr<tls_context> context;  // a throw-away self-signed pair

// Writes a fresh P-256 key and a self-signed certificate for it to two
// temporary files, loads them, and removes the files.
std::shared_ptr<tls_context> make_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) abort();

  const std::string temp = std::filesystem::temp_directory_path().string();
  std::string cert_path = temp + "/fuzz-tls-cert-XXXXXX";
  std::string key_path = temp + "/fuzz-tls-key-XXXXXX";
  const int cert_fd = mkstemp(cert_path.data());
  const int key_fd = mkstemp(key_path.data());
  FILE* cert_file = fdopen(cert_fd, "w");
  FILE* key_file = fdopen(key_fd, "w");
  if (!cert_file || !key_file) abort();
  PEM_write_X509(cert_file, cert);
  PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(cert_file);
  fclose(key_file);
  X509_free(cert);
  EVP_PKEY_free(key);

  std::string error;
  std::shared_ptr<tls_context> loaded = tls_context::load(cert_path, key_path, &error);
  unlink(cert_path.c_str());
  unlink(key_path.c_str());
  if (!loaded) abort();
  return loaded;
}

void drain(int fd) {
  char bytes[4096];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

// Feeds bytes to a server stream as a peer that then stops sending; the
// handshake must fail or finish, and reading must end, within MAX_STEPS.
void run_handshake(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) abort();
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  shutdown(fds[1], SHUT_WR);
  if (connection_kind_peek(fds[0]) != connection_kind::tls) abort();

  tls_stream server(*context, fds[0]);
  bool ended = false;
  for (int step = 0; step < MAX_STEPS && !ended; ++step) {
    tls_stream::io result = server.handshake();
    if (result == tls_stream::io::ok) {
      char buffer[512];
      size_t got = 0;
      result = server.read(buffer, sizeof buffer, &got);
      if (result == tls_stream::io::ok && got == 0) abort();
    }
    if (result == tls_stream::io::want_write) drain(fds[1]);
    if (result == tls_stream::io::error && server.error_text().empty()) abort();
    ended = result == tls_stream::io::error || result == tls_stream::io::closed;
  }
  if (!ended) abort();  // a peer that has stopped must not keep the stream waiting
  server.shutdown_send();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  context = make_context();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > LONGEST_INPUT) return 0;
  const connection_kind kind = connection_kind_of(data, size);
  if (size == 0) {
    if (kind != connection_kind::undecided) abort();
    return 0;
  }
  const connection_kind expected = data[0] == 0x16 ? connection_kind::tls : connection_kind::plain;
  if (kind != expected) abort();
  for (size_t prefix = 1; prefix < size && prefix <= 8; ++prefix) {
    if (connection_kind_of(data, prefix) != kind) abort();
  }
  if (kind == connection_kind::tls) run_handshake(data, size);
  return 0;
}
