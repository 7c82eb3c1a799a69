// Test support: one TLS connection to the server over loopback, with bounded
// reads, as TcpClient is for plain text. Each object owns its socket and its
// OpenSSL session; it is used by one thread at a time.
//
// Showing that something did NOT arrive works as with TcpClient: wait for a
// marker the server surely sends after it on this same connection.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

struct tls_client_ctx_free {
  void operator()(SSL_CTX* ctx) const;  // SSL_CTX_free
};
struct tls_client_ssl_free {
  void operator()(SSL* ssl) const;  // SSL_free
};

class TlsClient {
 public:
  TlsClient() = default;
  ~TlsClient();  // closes without a close_notify
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Connects to 127.0.0.1:port and completes the handshake, 5 s at most for
  // both. With ca_file set, the server's certificate must chain to it and
  // be valid for "localhost" (SNI "localhost" is always sent); with
  // ca_file empty, any certificate is taken, so that a test can look at
  // it. max_version (TLS1_2_VERSION, say) caps the version offered; 0
  // offers all. Closes an earlier connection first. On failure returns
  // false and error() says why.
  bool connect(int port, const std::string& ca_file = "", int max_version = 0);
  // Makes the next connect() ask for a socket receive buffer of bytes (the
  // kernel doubles it), so that the server's sends soon wait for a reader
  // that pauses; 0 leaves the system's default.
  void set_receive_buffer(int bytes);
  // Sends all bytes (5 s at most); true when all were taken.
  bool send(const std::string& bytes);
  // Reads (bounded by timeout_ms) until the bytes received so far contain
  // needle; true if found. Stops early when the session ends.
  bool recv_until(const std::string& needle, int timeout_ms = 5000);
  // True once the server has ended the session (close_notify, end of
  // stream, reset or a TLS failure) within timeout_ms; what arrives
  // meanwhile is kept in received().
  bool wait_closed(int timeout_ms = 5000);

  const std::string& received() const;  // everything received and not yet cleared
  void clear();                         // forget what was received so far
  const std::string& error() const;     // why the latest connect failed
  bool connected() const;               // handshake done and not closed by us

  // The negotiated version ("TLSv1.3"), the server certificate's subject
  // on one line ("CN=localhost") and the SHA-256 fingerprint of its DER
  // form in lower-case hex; "" when not connected.
  std::string version() const;
  std::string peer_subject() const;
  std::string peer_fingerprint() const;

  // Ends our sending side: with close_notify true the session's orderly
  // end (a close_notify, then the TCP end), else the TCP end alone, as when
  // someone on the path cuts the stream. Reading goes on.
  void shutdown_sending(bool close_notify);
  void close();

 private:
  bool handshake(int timeout_ms);  // drives SSL_connect on the non-blocking socket
  int read_some(int timeout_ms);   // 1 data, 0 session ended, -1 time out

  int fd_ = -1;
  int receive_buffer_ = 0;  // SO_RCVBUF for the next connect, 0 for the default
  bool ended_ = false;  // the server has ended the session
  std::unique_ptr<SSL_CTX, tls_client_ctx_free> ctx_;
  std::unique_ptr<SSL, tls_client_ssl_free> ssl_;
  std::string received_;
  std::string error_;
};

// The bytes of a real ClientHello for "localhost" as the first flight of a
// TLS client (one or more records starting with 0x16), for peers that send
// only part of it.
std::string tls_client_hello();
