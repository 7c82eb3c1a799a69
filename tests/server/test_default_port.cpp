// Integration test of a start without server.conf: port 8888 and the order of
// the start-up lines. Runs in a private network namespace of its own.
#include <gtest/gtest.h>

#include <string>

#include "server_process.h"
#include "tcp_client.h"

namespace {

TEST(DefaultStart, ListensOn8888AndLogsInOrder) {
  ServerProcess server;
  ASSERT_TRUE(server.start("", false)) << server.console();
  ASSERT_EQ(server.port(), 8888);
  std::string log = server.log();
  size_t missing = log.find("WARN: No config file found. Using defaults.\n");
  size_t ready = log.find("INFO: Server initialized. Waiting for connections...\n");
  size_t lobby = log.find("INFO: Default room 'lobby' initialized\n");
  ASSERT_NE(missing, std::string::npos) << log;
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_LT(missing, ready) << log;
  EXPECT_LT(ready, lobby) << log;
  EXPECT_EQ(log.find("Config loaded"), std::string::npos) << log;
  EXPECT_EQ(handshake_reply(8888, "HELLO a b"), "Invalid command. Use LOGIN or REGISTER\n");
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
