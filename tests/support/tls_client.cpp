// Test support: a TLS connection to the server with bounded, event-driven
// reads; OpenSSL over a non-blocking socket, every wait a poll with a deadline.
#include "tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

// One budget for the TCP connection and the TLS handshake together.
constexpr int CONNECT_TIMEOUT_MS = 5000;
constexpr int SEND_TIMEOUT_MS = 5000;
// Sent to the server as the requested host name and, when a CA file is given, also the name its
// certificate must carry.
constexpr char SERVER_NAME[] = "localhost";

using steady = std::chrono::steady_clock;

steady::time_point deadline_after(int timeout_ms) {
  return steady::now() + std::chrono::milliseconds(timeout_ms);
}

int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking socket connected to 127.0.0.1:port within timeout_ms, or
// -1; receive_buffer (when not 0) is set before the connection, so that the
// window offered matches it from the start.
int connect_nonblocking(int port, int timeout_ms, int receive_buffer) {
  // The socket stays non-blocking for its whole life. OpenSSL calls then return with a "want read"
  // or "want write" code instead of hanging, and wait_for_retry does the waiting.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result < 0 && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A failed attempt also makes the socket writable, so SO_ERROR decides whether it is
    // connected.
    if (poll(&waiting, 1, timeout_ms) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      result = 0;
    }
  }
  if (result < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until fd is ready for what OpenSSL asked for (code is the
// SSL_get_error of the call); false on time-out or any other code.
bool wait_for_retry(int fd, int code, steady::time_point deadline) {
  short events = 0;
  if (code == SSL_ERROR_WANT_READ) events = POLLIN;
  if (code == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  // Other codes, such as a closed connection or a protocol error, cannot be cured by waiting.
  if (events == 0) return false;
  pollfd waiting{fd, events, 0};
  return poll(&waiting, 1, remaining_ms(deadline)) == 1;
}

// The earliest reason in this thread's OpenSSL error queue, or fallback.
std::string openssl_reason(const char* fallback) {
  unsigned long code = ERR_get_error();
  // Entries left in the queue would distort the next SSL_get_error, which looks at this same
  // queue.
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// An empty ca_file accepts whatever certificate the server shows. Otherwise the chain must lead to
// a CA in that file or the handshake fails. *error is written only when nullptr is returned.
std::unique_ptr<SSL_CTX, tls_client_ctx_free> new_client_context(const std::string& ca_file,
                                                                std::string* error) {
  std::unique_ptr<SSL_CTX, tls_client_ctx_free> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *error = "SSL_CTX_new: " + openssl_reason("failed");
    return nullptr;
  }
  if (ca_file.empty()) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    *error = "cannot load CA file " + ca_file + ": " + openssl_reason("failed");
    return nullptr;
  }
  return ctx;
}

}  // namespace

void tls_client_ctx_free::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
void tls_client_ssl_free::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsClient::~TlsClient() { close(); }

bool TlsClient::connect(int port, const std::string& ca_file, int max_version) {
  close();
  error_.clear();
  auto deadline = deadline_after(CONNECT_TIMEOUT_MS);
  ctx_ = new_client_context(ca_file, &error_);
  if (!ctx_) return false;
  // Set before SSL_new, because a session copies its settings from the context when it is created.
  // 0 keeps the library's own maximum.
  if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
  fd_ = connect_nonblocking(port, CONNECT_TIMEOUT_MS, receive_buffer_);
  if (fd_ < 0) {
    error_ = "TCP connect failed";
    return false;
  }
  ssl_.reset(SSL_new(ctx_.get()));
  // SSL_set_fd does not hand over the descriptor: freeing the session leaves it open, and close()
  // closes it separately.
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
    error_ = "SSL_new: " + openssl_reason("failed");
    close();
    return false;
  }
  SSL_set_tlsext_host_name(ssl_.get(), SERVER_NAME);
  // Chain verification alone would accept a certificate the CA issued for another host; this ties
  // it to the name.
  if (!ca_file.empty()) SSL_set1_host(ssl_.get(), SERVER_NAME);
  // The handshake gets only what the TCP connection left over: after 1200 ms spent there, 3800 ms
  // remain. close() does not touch error_, so the reason set by handshake() survives it.
  if (!handshake(remaining_ms(deadline))) {
    close();
    return false;
  }
  return true;
}

bool TlsClient::handshake(int timeout_ms) {
  auto deadline = deadline_after(timeout_ms);
  for (;;) {
    // SSL_get_error consults the thread's error queue as well as the result, so the queue must be
    // empty before each SSL call for its answer to be about that call.
    ERR_clear_error();
    int result = SSL_connect(ssl_.get());
    if (result == 1) return true;
    int code = SSL_get_error(ssl_.get(), result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (wait_for_retry(fd_, code, deadline)) continue;
      error_ = "handshake timed out";
      return false;
    }
    long verify = SSL_get_verify_result(ssl_.get());
    error_ = "handshake failed: " + openssl_reason("connection closed");
    // The generic reason only says that verification failed; this adds the cause, such as an
    // expired certificate. The result is also X509_V_OK when no certificate came, and then nothing
    // is added.
    if (verify != X509_V_OK) error_ += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return false;
  }
}

// Takes effect at the next connect(). With 0 the system's default size is kept.
void TlsClient::set_receive_buffer(int bytes) { receive_buffer_ = bytes; }

// The deadline covers the whole string but matters only when the socket makes the call wait. An
// empty string succeeds without writing anything.
bool TlsClient::send(const std::string& bytes) {
  if (!connected()) return false;
  auto deadline = deadline_after(SEND_TIMEOUT_MS);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ERR_clear_error();
    size_t written = 0;
    int result = SSL_write_ex(ssl_.get(), bytes.data() + sent, bytes.size() - sent, &written);
    if (result == 1) {
      sent += written;
      continue;
    }
    // A retried write must repeat the same bytes, which the loop does.
    if (!wait_for_retry(fd_, SSL_get_error(ssl_.get(), result), deadline)) return false;
  }
  return true;
}

// Reading comes before waiting, because OpenSSL may already hold decrypted bytes that poll on the
// descriptor cannot see.
int TlsClient::read_some(int timeout_ms) {
  if (!ssl_ || ended_) return 0;
  auto deadline = deadline_after(timeout_ms);
  for (;;) {
    ERR_clear_error();
    // The largest amount of plaintext one TLS record can carry.
    char chunk[16384];
    size_t got = 0;
    int result = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got);
    if (result == 1) {
      received_.append(chunk, got);
      return 1;
    }
    int code = SSL_get_error(ssl_.get(), result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (!wait_for_retry(fd_, code, deadline)) return -1;
      continue;
    }
    // close_notify, the end of the stream without one, a reset, or an
    // alert: the server is gone either way.
    ERR_clear_error();
    // Remembered so that later calls return 0 at once without using the finished session again.
    // close() resets it.
    ended_ = true;
    return 0;
  }
}

bool TlsClient::recv_until(const std::string& needle, int timeout_ms) {
  auto deadline = deadline_after(timeout_ms);
  // Only the new bytes and the needle's length before them are searched
  // again, so that reading a backlog of megabytes stays one pass.
  size_t from = 0;
  while (received_.find(needle, from) == std::string::npos) {
    // Starts before this point are already ruled out. With 10 bytes held and a needle of 5, from
    // is 6: a match starting at 5 would lie wholly in the old bytes, while one starting at 6 needs
    // at least one new byte.
    from = received_.size() >= needle.size() ? received_.size() - needle.size() + 1 : 0;
    if (read_some(remaining_ms(deadline)) <= 0) return received_.find(needle, from) != std::string::npos;
  }
  return true;
}

bool TlsClient::wait_closed(int timeout_ms) {
  auto deadline = deadline_after(timeout_ms);
  for (;;) {
    int result = read_some(remaining_ms(deadline));
    if (result == 0) return true;
    if (result < 0) return false;
  }
}

const std::string& TlsClient::received() const { return received_; }
void TlsClient::clear() { received_.clear(); }
const std::string& TlsClient::error() const { return error_; }
// Stays true after the server has closed, until close() is called here; wait_closed tells whether
// the peer is gone.
bool TlsClient::connected() const { return ssl_ && fd_ >= 0; }

std::string TlsClient::version() const { return connected() ? SSL_get_version(ssl_.get()) : ""; }

std::string TlsClient::peer_subject() const {
  if (!connected()) return "";
  // The get0 form lends the certificate, which still belongs to the session, so it is not freed
  // here.
  X509* cert = SSL_get0_peer_certificate(ssl_.get());
  if (!cert) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  // The one-line format puts spaces around the equals sign; clearing that flag gives
  // "CN=localhost" instead of "CN = localhost".
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ);
  char* text = nullptr;
  long length = BIO_get_mem_data(out.get(), &text);
  // text points into the BIO's own memory, so it is copied into the string before out is freed.
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : "";
}

// The SHA-256 digest of the whole encoded certificate as 64 lower-case hex digits without
// separators, or an empty string when there is none.
std::string TlsClient::peer_fingerprint() const {
  if (!connected()) return "";
  X509* cert = SSL_get0_peer_certificate(ssl_.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the terminating zero.
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The close_notify has to go first, since nothing can be sent after SHUT_WR. Without it the server
// sees the stream end with no TLS farewell. Receiving still works afterwards in both cases.
void TlsClient::shutdown_sending(bool close_notify) {
  if (!connected()) return;
  if (close_notify) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // sends ours; the server's answer is read later
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

// May be called repeatedly, or after a connect() that failed halfway. received_ and error_ are
// kept for the test to examine.
void TlsClient::close() {
  ssl_.reset();  // before the descriptor it uses
  ctx_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ended_ = false;
}

// Gets a genuine ClientHello without any network: the session writes into memory, and those bytes
// are returned.
std::string tls_client_hello() {
  std::unique_ptr<SSL_CTX, tls_client_ctx_free> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "";
  std::unique_ptr<SSL, tls_client_ssl_free> ssl(SSL_new(ctx.get()));
  if (!ssl) return "";
  // The session owns both memory BIOs once they are set.
  BIO* from_server = BIO_new(BIO_s_mem());
  BIO* to_server = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), from_server, to_server);
  SSL_set_tlsext_host_name(ssl.get(), SERVER_NAME);
  // It cannot succeed, because from_server is empty, so the result is ignored and the errors are
  // cleared.
  SSL_connect(ssl.get());  // writes the ClientHello, then waits for an answer
  ERR_clear_error();
  char* bytes = nullptr;
  long length = BIO_get_mem_data(to_server, &bytes);
  // The bytes belong to to_server, which is freed with ssl on return, hence the copy.
  return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : "";
}
