// One connection's TLS session over a non-blocking socket: the handshake,
// and reading and writing application bytes through it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "net/tls.h"

// Most plaintext bytes in one TLS record: a write of up to this many bytes
// is sent as one record, a longer one as records of this size.
constexpr size_t TLS_RECORD_PLAINTEXT = 16384;

struct tls_ssl_free {
  void operator()(SSL* ssl) const;  // SSL_free
};

// Move-only owner of one SSL session, the server's end. Used by exactly one
// thread at a time (the loop that owns the connection); takes no lock. Does
// not own the socket: the connection may call shutdown_send(), then closes
// the socket when it likes, before or after destroying the stream; a
// moved-from stream may only be destroyed or assigned. The socket must be
// non-blocking, and nothing may have been read from it yet (the first-bytes
// test only peeks), since the handshake reads the client's first record
// from it. OpenSSL writes with write(), not send(MSG_NOSIGNAL): SIGPIPE must
// be ignored in the process, as the server does.
//
// Every call returns at once. want_read: call again when the socket is
// readable; want_write: when it is writable. Either may come from any call:
// a read can need to write (a TLS 1.3 key update) and a write can need to
// read. closed: the peer ended the session with a close_notify (an orderly
// end, like a zero-byte read on a plain socket). error: the session cannot
// go on (a protocol error, a reset, or the socket's end without a
// close_notify, which may be an attacker cutting the stream: a line that was
// not finished then must not be taken as finished); error_text() says why,
// and every later call returns error again.
class tls_stream {
 public:
  enum class io { ok, want_read, want_write, closed, error };

  // Starts the server's side of a session on fd with context's certificate
  // and settings. valid() is false when OpenSSL could not allocate it; every
  // call then returns error. The stream keeps its own reference to the
  // OpenSSL context, so context may be replaced or dropped meanwhile.
  tls_stream(const tls_context& context, int fd);
  tls_stream(tls_stream&&) noexcept = default;
  tls_stream& operator=(tls_stream&&) noexcept = default;
  ~tls_stream() = default;

  bool valid() const;

  // Carries the handshake as far as the socket allows. ok once it is
  // complete (and at every later call). Then call read() at once, without
  // waiting for the socket: the peer's first lines often come right behind
  // its last handshake message and may be inside OpenSSL already.
  io handshake();
  bool handshake_done() const;

  // Decrypts up to capacity bytes into buffer. ok with *got > 0 bytes, or
  // *got == 0 for a capacity of 0; otherwise *got is 0. After ok there may
  // be more: read again until want_read (pending_input() tells whether
  // bytes are already decrypted or buffered, which a readiness event will
  // not announce again).
  io read(char* buffer, size_t capacity, size_t* got);

  // Encrypts and sends bytes from the front of data (length bytes). ok with
  // *written > 0 bytes gone for good, else *written is 0. A call returns
  // after the first record that the socket takes in full (partial writes),
  // so ok can leave bytes of data for the next call. want_write means
  // OpenSSL holds part of data already, encrypted, and reports it with a
  // later call: the next write must begin with the same bytes and be at
  // least as long, though it may come from another buffer and have bytes
  // appended. Writing the front of an output queue whose bytes leave only
  // as *written says does exactly this; *written may then exceed one
  // record. length 0 returns ok at once.
  io write(const char* data, size_t length, size_t* written);
  // As read(), but the bytes stay for the next read.
  io peek(char* buffer, size_t capacity, size_t* got);

  // True when bytes of the peer are inside OpenSSL already (decrypted or
  // read ahead), so read() can return them without a readiness event.
  bool pending_input() const;

  // Sends a close_notify if the session is up and healthy, without waiting
  // for the socket or for the peer's answer; best effort before a close.
  void shutdown_send();

  // The version negotiated, "TLSv1.3" or "TLSv1.2"; "" before the handshake
  // is done.
  std::string version() const;
  // Why the last call returned error; "" before any.
  const std::string& error_text() const;
  // After error: true when the socket ended (an end without a close_notify,
  // a reset) rather than the peer breaking the protocol; a log can then
  // call it a disconnect like any other.
  bool peer_vanished() const;

 private:
  // Maps the result ret of an SSL call to io, recording a failure.
  io outcome(int ret);

  std::unique_ptr<SSL, tls_ssl_free> ssl_;
  bool failed_ = false;   // a call returned error; the session is dead
  bool vanished_ = false; // that error was the socket's end
  std::string error_;     // why, for the log
};
