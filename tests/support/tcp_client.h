// Test support: one blocking TCP connection to the server with bounded reads.
//
// Showing that something did NOT arrive, without sleeping: after the action
// that must not deliver anything, make the server send this same connection
// something it surely sends (for example another user's chat line, or the
// reply to a later request), and wait for that marker. The server writes to
// one connection in order, so once the marker is here, the unwanted text
// would have arrived before it; then assert that received() lacks it.
#pragma once

#include <string>

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();  // closes
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to 127.0.0.1:port within 5 s. Closes an earlier connection first.
  bool connect(int port);
  // The same from a given local IPv4 address (say "127.0.0.2"), so that the
  // server sees another peer address.
  bool connect_from(const char* source_address, int port);
  // One send of all bytes with MSG_NOSIGNAL (sends of 5 s at most); true when
  // all were taken.
  bool send(const std::string& bytes);
  // Reads (bounded by timeout_ms) until the bytes received so far contain
  // needle; returns true if found. Stops early when the peer closes.
  bool recv_until(const std::string& needle, int timeout_ms = 5000);
  // True once the peer has closed (recv 0 or reset) within timeout_ms; what
  // arrives meanwhile is kept in received().
  bool wait_closed(int timeout_ms = 5000);
  const std::string& received() const;  // everything received and not yet cleared
  void clear();                         // forget what was received so far
  int fd() const;                       // -1 when not connected
  void close();

 private:
  int read_some(int timeout_ms);  // 1 data, 0 peer closed, -1 time out or error

  int fd_ = -1;
  bool peer_closed_ = false;
  std::string received_;
};

// One connection: sends line, reads until the server closes (bounded); returns
// what it sent back.
std::string handshake_reply(int port, const std::string& line, int timeout_ms = 5000);

// A raw connection to 127.0.0.1:port with a 4 KiB receive buffer that logs
// in as user/pass and reads until the greeting, then reads only when the test
// does: the server's sends to it soon cannot complete. Returns the
// descriptor (the caller closes it), or -1.
int connect_quiet_reader(int port, const std::string& user, const std::string& pass);

// REGISTER user/pass on its own connection (expects "Registration
// successful"), then LOGIN on c (connecting it first if needed); returns true
// when c has received "Authentication successful\n".
bool register_and_login(TcpClient& c, int port, const std::string& user, const std::string& pass);
