// The first-bytes test of a fresh connection.
#include "net/tls_sniff.h"

#include <sys/socket.h>

#include <cerrno>

// Sorts a fresh connection by its first byte: the peek maps socket results itself and passes a
// received byte to the pure test.
connection_kind connection_kind_of(const unsigned char* bytes, size_t length) {
  if (length == 0) return connection_kind::undecided;
  return bytes[0] == TLS_HANDSHAKE_RECORD ? connection_kind::tls : connection_kind::plain;
}

connection_kind connection_kind_peek(int fd) {
  unsigned char first = 0;
  const ssize_t got = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  // Must precede the got <= 0 test, which would otherwise settle a merely quiet connection as
  // plain.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return connection_kind::undecided;
  }
  if (got <= 0) return connection_kind::plain;
  return connection_kind_of(&first, 1);
}
