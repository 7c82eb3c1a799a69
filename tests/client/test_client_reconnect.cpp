// The real server stopped and started again under real clients: they keep
// their screens and drafts, log in again and land in their rooms.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "pty_client.h"
#include "server_process.h"

namespace {

const std::string server_conf = "port=9400\n";
const std::string lost = "Connection lost; reconnecting in ";

std::string prompt(const std::string& room) { return "[" + room + "]> "; }

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class ClientReconnect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start(server_conf)) << server.console(); }

  // Registers name (which logs in at once) and waits for the prompt.
  void enter(pty_client& client, const std::string& name, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--port", "9400"});
    ASSERT_TRUE(client.start(INPUT_TERMINAL, args));
    ASSERT_TRUE(client.answer_dialogue("2", name, "Secret123")) << client.output();
    ASSERT_TRUE(client.read_until("Welcome, " + name + "!", 10000)) << client.output();
    ASSERT_TRUE(client.wait_cursor_line(prompt("lobby"), 9, 10000)) << client.screen_dump();
  }

  void join(pty_client& client, const std::string& line, const std::string& room) {
    client.type(line + "\n");
    ASSERT_TRUE(client.wait_cursor_line(prompt(room), -1, 10000)) << client.screen_dump();
  }

  ServerProcess server;
};

TEST_F(ClientReconnect, ServerRestartUnderTwoClients) {
  pty_client alice, bob;
  enter(alice, "alice");
  enter(bob, "bob");
  join(alice, "/join dev key4dev", "dev");
  join(bob, "/join dev key4dev", "dev");
  ASSERT_TRUE(alice.wait_screen("[dev] bob: bob joined the room\n", 10000)) << alice.screen_dump();
  alice.type("alice draft");
  bob.type("bob draft");
  ASSERT_TRUE(bob.wait_cursor_line(prompt("dev") + "bob draft")) << bob.screen_dump();

  ASSERT_EQ(server.stop(SIGTERM), 0);
  for (pty_client* client : {&alice, &bob}) {
    ASSERT_TRUE(client->wait_screen(lost, 10000)) << client->screen_dump();
  }
  // Enter while disconnected sends nothing: the line stays.
  alice.type("\r");
  ASSERT_TRUE(server.start(server_conf)) << server.console();
  for (pty_client* client : {&alice, &bob}) {
    ASSERT_TRUE(client->wait_screen("Reconnected.\n", 15000)) << client->screen_dump();
  }
  ASSERT_TRUE(alice.wait_cursor_line(prompt("dev") + "alice draft", -1, 10000)) << alice.screen_dump();
  ASSERT_TRUE(bob.wait_cursor_line(prompt("dev") + "bob draft", -1, 10000)) << bob.screen_dump();
  // Both are in dev again, with the room's password: the draft sent now reaches the other.
  alice.type("\r");
  ASSERT_TRUE(bob.wait_screen("[dev] alice: alice draft\n", 10000)) << bob.screen_dump();
  // Whoever came back second was seen to rejoin by the first.
  auto rejoin_seen = [&] {
    return count_of(alice.screen().text(), "[dev] bob: bob joined the room") == 2 ||
           count_of(bob.screen().text(), "[dev] alice: alice joined the room") == 1;
  };
  // Bounded: each round waits up to 100 ms on each screen for more output.
  for (int round = 0; round < 50 && !rejoin_seen(); ++round) {
    alice.wait_screen("\x01", 100);
    bob.wait_screen("\x01", 100);
  }
  EXPECT_TRUE(rejoin_seen()) << alice.screen().text() << "----\n" << bob.screen().text();
  EXPECT_EQ(count_of(bob.screen().text(), "[dev] alice: alice draft"), 1u) << "sent once";
  alice.type("/quit\n");
  EXPECT_TRUE(exited_with(alice.wait_exit(), 0));
  bob.type("\025/quit\n");
  EXPECT_TRUE(exited_with(bob.wait_exit(), 0));
}

TEST_F(ClientReconnect, KilledServerStartedLaterIsFoundWithBackOff) {
  pty_client alice;
  enter(alice, "alice");
  ASSERT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(alice.wait_screen(lost + "1 s (Ctrl-C to quit)", 10000)) << alice.screen_dump();
  // Two refused attempts (after about 1 and 2 more seconds), then the start.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(alice.read_until("Connection refused", 10000)) << alice.unmatched();
    ASSERT_TRUE(alice.read_until("Not connected; reconnecting in ", 10000)) << alice.unmatched();
  }
  ASSERT_TRUE(server.start(server_conf)) << server.console();
  ASSERT_TRUE(alice.wait_screen("Reconnected.\n", 15000)) << alice.screen_dump();
  alice.type("/quit\n");
  EXPECT_TRUE(exited_with(alice.wait_exit(), 0));
}

TEST_F(ClientReconnect, NoReconnectEndsWithOne) {
  pty_client alice;
  enter(alice, "alice", {"--no-reconnect"});
  ASSERT_EQ(server.stop(SIGTERM), 0);
  EXPECT_TRUE(exited_with(alice.wait_exit(10000), 1));
  EXPECT_NE(alice.screen().text().find("Disconnected from server.\n"), std::string::npos)
      << alice.screen_dump();
  EXPECT_EQ(alice.output().find(lost), std::string::npos);
}

}  // namespace
