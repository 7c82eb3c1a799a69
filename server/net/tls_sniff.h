// The first-bytes test: whether a fresh connection on the listening port
// opens a TLS handshake or speaks the plain-text protocol.
#pragma once

#include <cstddef>

// The answer to a plain-text connection when only TLS is accepted; the
// connection is closed after it.
constexpr char REPLY_TLS_REQUIRED[] = "This server requires TLS\n";

// A TLS record of type handshake starts with this byte; no line of the
// plain-text protocol does (it is a control character).
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

enum class connection_kind {
  undecided,  // nothing has arrived yet
  tls,        // a TLS handshake begins
  plain,      // plain text (or an end of the connection, for the plain path to find)
};

// What the first length bytes of a connection say: undecided for none, tls
// when the first is TLS_HANDSHAKE_RECORD, plain for anything else. Only the
// first byte counts, so the answer never changes as more bytes arrive.
// Pure; any thread.
connection_kind connection_kind_of(const unsigned char* bytes, size_t length);

// Looks at the first byte waiting on the non-blocking socket fd without
// taking it (MSG_PEEK), so that whichever side is chosen reads the stream
// from its start. undecided while nothing has arrived (or the peek was
// interrupted): ask again at the next readiness event. An orderly end or an
// error of the socket answers plain, so that the plain path's read meets it
// and closes the connection as it would any other. Called by the thread
// that owns the connection.
connection_kind connection_kind_peek(int fd);
