// Helpers shared by the fault and load tests: logins, abrupt closes,
// descriptor limits and a seeded source of hostile bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>

class TcpClient;

// A password word as our client sends it: 64 lowercase hexadecimal digits.
extern const char FAULT_PASSWORD[];

// Raises this process's limit of open descriptors to at least wanted (past
// the hard limit only for root); a server started afterwards inherits it.
// Returns true when the limit is at least wanted.
bool raise_descriptor_limit(unsigned wanted);

// Closes c's connection so that the server sees a reset, not an orderly end.
void reset_close(TcpClient& c);

// Registers user with password on a connection of its own; true when the
// server confirmed it.
bool register_account(int port, const std::string& user, const std::string& password);

// Logs user in on c (connecting it first) and waits for the greeting.
// Returns 1 when admitted, 0 when refused as full (the connection is then
// closed by the server), -1 on any other outcome.
int login_session(TcpClient& c, int port, const std::string& user, const std::string& password,
                  int timeout_ms = 5000);

// Reads and discards whatever has arrived on fd without waiting. Returns
// false once the peer has closed or reset the connection.
bool drain_nonblocking(int fd);

// Sends text with one send that can neither block for long nor raise SIGPIPE.
bool send_quietly(int fd, const std::string& text);

// Hostile bytes for handshakes and session lines, from a seeded generator,
// so that a failure can be replayed.
class hostile_bytes {
 public:
  explicit hostile_bytes(uint32_t seed) : random_(seed) {}
  // A handshake line or something posing as one (may exceed 105 bytes).
  std::string handshake();
  // A session line or something posing as one (may exceed 1024 bytes).
  std::string session_line();
  // Uniform integer in [low, high].
  int between(int low, int high);

 private:
  std::string noise(int length);
  std::string word();
  std::string separator();
  std::mt19937 random_;
};

// Makes an input printable for a failure message: control bytes as \xNN.
std::string describe_bytes(const std::string& bytes);
