// The one TCP connection to the server: connecting, sending lines, the handshake reply.
#pragma once

#include <cstddef>

// How long the server may take to answer the handshake.
constexpr int handshake_timeout_ms = 10000;

// Resolves host (a name or an IPv4/IPv6 address) and connects to the first
// of its addresses that takes the connection. Returns the socket, or -1
// after printing the error line ("Invalid address" with the resolver's
// reason, "Failed to create socket" or "Connection failed" with the
// system's) on standard error.
int connect_to_server(const char* host, int port);

// Sends text and a "\n" after it, all of it, never raising SIGPIPE. Returns 1
// when every byte went, 0 when the connection failed.
int send_line(int sock, const char* text, size_t length);

// Outcome of waiting for the handshake reply.
enum reply_result {
  REPLY_LINE = 1,     // a line came (or a text the server closed behind)
  REPLY_CLOSED = 2,   // the server closed or failed without a word
  REPLY_TIMEOUT = 3,  // nothing whole within handshake_timeout_ms
};

// The most that can come behind the reply line in the receive that ends it.
constexpr size_t reply_receive_size = 4096;

// Receives until the first line is whole and copies it (without its line
// end, at most reply_size-1 bytes of it) into reply. Whatever came behind it
// in the same receive, the session's first bytes, goes to rest
// (reply_receive_size bytes) with its length in *rest_length. Returns a
// reply_result.
int receive_reply_line(int sock, char* reply, size_t reply_size, char* rest, size_t* rest_length);
