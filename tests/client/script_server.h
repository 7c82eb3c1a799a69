// A stand-in server on 127.0.0.1 (port 8888 unless told) that the test drives step by step.
#pragma once

#include <string>

// The listening socket. Needs 127.0.0.1:8888 to itself (a private network namespace).
class script_server {
 public:
  script_server() = default;
  script_server(const script_server&) = delete;
  script_server& operator=(const script_server&) = delete;
  ~script_server();

  // Starts listening on 127.0.0.1:port; receive_buffer > 0 sets the
  // accepted connections' SO_RCVBUF. Returns false when the port cannot be had.
  bool listen_on_chat_port(int port = 8888, int receive_buffer = 0);

  // Waits up to timeout_ms for a client; returns the connection or -1.
  int accept_client(int timeout_ms = 5000);

  // True when a connection waits to be accepted right now.
  bool has_waiting_client() const;

 private:
  int listener_ = -1;
};

// Reads from fd until received holds at least want bytes, the peer closes,
// or timeout_ms passes. Returns true when want bytes are there.
bool receive_at_least(int fd, std::string& received, size_t want, int timeout_ms = 5000);

// Waits up to timeout_ms for the peer to close; bytes that arrive first are
// appended to received. Returns true when the close came.
bool wait_for_close(int fd, std::string& received, int timeout_ms = 5000);

// Sends all of text in one send; returns true when it all went.
bool send_text(int fd, const std::string& text);
