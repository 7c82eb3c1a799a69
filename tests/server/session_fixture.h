// Test fixture for sessions against the real server: a server in its own
// directory and users that log in to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "tcp_client.h"

constexpr char PASSWORD[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A user counts as ready once its session has answered "/rooms": by then it
// has been greeted, placed in lobby and announced there. That answer is one
// counted line of the user's rate window.
class SessionTest : public ::testing::Test {
 protected:
  void start(const std::string& conf = "") { ASSERT_TRUE(server_.start(conf)); }

  // Registers name (unless it has an account from an earlier call) and logs
  // in on a new connection; each call is one more session.
  TcpClient& login(const std::string& name, bool registered = false) {
    clients_.push_back(std::make_unique<TcpClient>());
    TcpClient& c = *clients_.back();
    if (registered) {
      EXPECT_TRUE(c.connect(server_.port()));
      EXPECT_TRUE(c.send("LOGIN " + name + " " + PASSWORD));
      EXPECT_TRUE(c.recv_until("Authentication successful\n")) << name << ": " << c.received();
    } else {
      EXPECT_TRUE(register_and_login(c, server_.port(), name, PASSWORD)) << name;
    }
    EXPECT_TRUE(c.recv_until("Welcome, " + name + "!")) << c.received();
    rooms(c);
    c.clear();
    return c;
  }

  // Sends "/rooms" and returns the reply (and whatever came before it).
  std::string rooms(TcpClient& c) {
    c.clear();
    EXPECT_TRUE(c.send("/rooms"));
    // The reply is one send of less than 1024 bytes, which loopback hands
    // over whole: once its first room line is here, all of it is.
    EXPECT_TRUE(c.recv_until("Available Rooms:\n- lobby (Members: ")) << c.received();
    return c.received();
  }

  // The room list at the end of what rooms() returned, without the chat
  // lines that came before it.
  static std::string room_list(const std::string& received) {
    size_t start = received.rfind("Available Rooms:\n");
    return start == std::string::npos ? received : received.substr(start);
  }

  // Sends one chat line and waits until to has it (at most timeout_ms), so
  // that the next send on from cannot be read together with it.
  void say(TcpClient& from, const std::string& from_name, TcpClient& to, const std::string& room,
           const std::string& text, int timeout_ms = 5000) {
    ASSERT_TRUE(from.send(text));
    ASSERT_TRUE(to.recv_until("[" + room + "] " + from_name + ": " + text + "\n", timeout_ms))
        << "waiting for '" << text << "', got: " << to.received();
  }

  ServerProcess server_;
  std::vector<std::unique_ptr<TcpClient>> clients_;
};
