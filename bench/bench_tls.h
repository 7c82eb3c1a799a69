// The benchmark's side of TLS: one client context, a TLS session per
// connection, and the sends and receives that go through it or straight to
// the socket. The server's certificate is self-signed and made in its
// directory, so the client does not verify it: the figures are about the
// cost of the transport, not about trust.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <mutex>

// Owns an SSL_CTX for client connections (TLS 1.2 or later).
struct tls_client {
  SSL_CTX* ctx = nullptr;
  tls_client() = default;
  tls_client(const tls_client&) = delete;
  tls_client& operator=(const tls_client&) = delete;
  ~tls_client();
};

// Creates the context. Returns 1, or 0.
int tls_client_open(tls_client* client);

// One connection's TLS session. The reader thread and a sender thread may both
// use one connection, and an SSL object must not be used by two threads at
// once, so every call on ssl holds lock.
struct tls_link {
  SSL* ssl = nullptr;
  std::mutex lock;
  tls_link() = default;
  tls_link(const tls_link&) = delete;
  tls_link& operator=(const tls_link&) = delete;
  ~tls_link();
};

struct bench_conn;

// Puts conn's socket in non-blocking mode and gives it a client session that
// has not yet shaken hands. Returns 1, or 0.
int tls_attach(bench_conn* conn, const tls_client* client);

// Takes the handshake one step further. Returns 1 when it is done, 0 when it
// waits for the socket (*wants_write tells which way), -1 when it failed.
int tls_handshake_step(bench_conn* conn, int* wants_write);

// Shakes hands, waiting at most timeout_ms. Returns 1, or 0.
int tls_handshake(bench_conn* conn, int timeout_ms);

// Sends len bytes in one send call, or as one TLS record, the way a chat
// client sends each line. Over TLS a full socket is waited for (at most 1 s).
// Returns 1 when all of it went out, 0 otherwise.
int conn_send(bench_conn* conn, const char* data, size_t len);

// Reads what is there without waiting: bytes (>0), 0 at the end of the
// stream or on an error, -1 when nothing is ready. Over TLS it reads until
// the session has nothing buffered, so that no decrypted byte is left behind
// where epoll cannot see it; size must hold at least 16 KiB.
long conn_receive(bench_conn* conn, char* buffer, size_t size);

// Ends the TLS session if any and closes the descriptor.
void conn_close(bench_conn* conn);
