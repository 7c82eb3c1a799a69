// The client's options and environment variables, and the masking of room passwords.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "options.h"

namespace {

struct option_case {
  std::vector<const char*> args;  // after the program name
  const char* env_host;
  const char* env_port;
  int result;
  std::string host;
  int port;
  int action;
};

std::string describe(const option_case& c) {
  std::string text;
  for (const char* arg : c.args) text += std::string(arg) + " ";
  return text + "CHAT_HOST=" + (c.env_host ? c.env_host : "-") + " CHAT_PORT=" + (c.env_port ? c.env_port : "-");
}

TEST(Options, Table) {
  const std::string long_host(256, 'h');
  const option_case cases[] = {
      {{}, nullptr, nullptr, 1, "127.0.0.1", 8888, OPTIONS_RUN},
      {{"--host", "chat.example", "--port", "9000"}, nullptr, nullptr, 1, "chat.example", 9000, OPTIONS_RUN},
      {{"--host=::1", "--port=1"}, nullptr, nullptr, 1, "::1", 1, OPTIONS_RUN},
      {{"--port", "65535"}, nullptr, nullptr, 1, "127.0.0.1", 65535, OPTIONS_RUN},
      {{}, "envhost", "7000", 1, "envhost", 7000, OPTIONS_RUN},
      {{}, "", "", 1, "127.0.0.1", 8888, OPTIONS_RUN},
      {{"--port", "7001"}, "envhost", "7000", 1, "envhost", 7001, OPTIONS_RUN},
      {{"--help"}, nullptr, nullptr, 1, "127.0.0.1", 8888, OPTIONS_HELP},
      {{"--version"}, nullptr, nullptr, 1, "127.0.0.1", 8888, OPTIONS_VERSION},
      {{"--port", "0"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--port", "65536"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--port", "80x"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--port", "-1"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--port", "000008888"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--port"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host", ""}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host", long_host.c_str()}, nullptr, nullptr, 0, "", 0, 0},
      {{"--hostname", "x"}, nullptr, nullptr, 0, "", 0, 0},
      {{"-h"}, nullptr, nullptr, 0, "", 0, 0},
      {{"extra"}, nullptr, nullptr, 0, "", 0, 0},
      {{}, nullptr, "port", 0, "", 0, 0},
  };
  for (const option_case& c : cases) {
    std::vector<const char*> argv = {"client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    client_options options{};
    char error[160];
    int result = parse_options(static_cast<int>(argv.size()), argv.data(), c.env_host, c.env_port,
                               &options, error, sizeof error);
    ASSERT_EQ(result, c.result) << describe(c) << ": " << error;
    if (result == 0) {
      EXPECT_NE(error[0], '\0') << describe(c);
      continue;
    }
    EXPECT_EQ(options.host, c.host) << describe(c);
    EXPECT_EQ(options.port, c.port) << describe(c);
    EXPECT_EQ(options.action, c.action) << describe(c);
  }
}

TEST(Commands, JoinPasswordsAreMasked) {
  const struct {
    const char* line;
    const char* masked;
  } cases[] = {
      {"/join secret pa55word", "/join secret ***"},
      {"/join secret  two words", "/join secret  ***"},
      {"/join a b c", "/join a ***"},
      {"/join secret p", "/join secret ***"},
      {"/join dev", "/join dev"},
      {"/join dev ", "/join dev "},
      {"/join ", "/join "},
      {"/join", "/join"},
      {"/joinx a b", "/joinx a b"},
      {"hello /join a b", "hello /join a b"},
  };
  for (const auto& c : cases) {
    char out[64];
    mask_join_password(c.line, out, sizeof out);
    EXPECT_STREQ(out, c.masked) << "line: \"" << c.line << "\"";
  }
}

}  // namespace
