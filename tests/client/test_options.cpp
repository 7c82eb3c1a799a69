// The client's options and environment variables, and the masking of room passwords.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "loop.h"
#include "options.h"

namespace {

// A null environment value stands for a variable that is not set. Host, port and action are
// compared only when result is 1, so the rows that expect a refusal fill them with "" and 0.
struct option_case {
  std::vector<const char*> args;  // after the program name
  const char* env_host;
  const char* env_port;
  int result;
  std::string host;
  int port;
  int action;
};

// The switches that are no host or port: TLS, the CA file, reconnect and timestamps.
struct switch_case {
  // As in the table above, the expected values count only where ok is true.
  std::vector<const char*> args;
  const char* env_tls;
  bool ok;
  bool tls;
  std::string ca_file;
  bool reconnect;
  bool timestamps;
};

// Names the case in a failure message. "-" marks a variable that is not set, which keeps it apart
// from one that is set but empty.
std::string describe(const option_case& c) {
  std::string text;
  for (const char* arg : c.args) text += std::string(arg) + " ";
  return text + "CHAT_HOST=" + (c.env_host ? c.env_host : "-") + " CHAT_PORT=" + (c.env_port ? c.env_port : "-");
}

TEST(Options, Table) {
  // One case below holds a pointer into this string, so it must outlive the table.
  const std::string long_host(256, 'h');
  // The command line goes before the environment, and that before the defaults. A port written
  // inside the host wins over --port in either order, and it goes away with its host: "a:9001"
  // followed by "b" gives 8888 again. An empty variable counts as not set, while an empty --host
  // is refused. "000008888" is refused although its value would be in range.
  const option_case cases[] = {
      {{}, nullptr, nullptr, 1, "127.0.0.1", 8888, OPTIONS_RUN},
      {{"--host", "chat.example", "--port", "9000"}, nullptr, nullptr, 1, "chat.example", 9000, OPTIONS_RUN},
      {{"--host=::1", "--port=1"}, nullptr, nullptr, 1, "::1", 1, OPTIONS_RUN},
      {{"--host", "[::1]"}, nullptr, nullptr, 1, "::1", 8888, OPTIONS_RUN},
      {{"--host", "[::1]:9001", "--port", "9002"}, nullptr, nullptr, 1, "::1", 9001, OPTIONS_RUN},
      {{"--port", "9002", "--host", "chat.example:9001"}, nullptr, nullptr, 1, "chat.example", 9001, OPTIONS_RUN},
      {{"--host", "a:9001", "--host", "b"}, nullptr, nullptr, 1, "b", 8888, OPTIONS_RUN},
      {{}, "[::1]:7002", "7000", 1, "::1", 7002, OPTIONS_RUN},
      {{"--host", "[::1"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host", "[::1]x"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host", "[]"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host", "name:"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host", "name:0"}, nullptr, nullptr, 0, "", 0, 0},
      {{"--host", ":80"}, nullptr, nullptr, 0, "", 0, 0},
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
    // The first element takes the place of the program name; the options begin after it.
    std::vector<const char*> argv = {"client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    client_options options{};
    char error[160];
    client_environment env{c.env_host, c.env_port, nullptr};
    int result = parse_options(static_cast<int>(argv.size()), argv.data(), env, &options, error,
                               sizeof error);
    // Ends the whole test at the first wrong result, so the rows after it are not tried. Wrong
    // values in an accepted row are only reported, and the loop goes on.
    ASSERT_EQ(result, c.result) << describe(c) << ": " << error;
    if (result == 0) {
      // A refusal must come with a message for the user.
      EXPECT_NE(error[0], '\0') << describe(c);
      continue;
    }
    EXPECT_EQ(options.host, c.host) << describe(c);
    EXPECT_EQ(options.port, c.port) << describe(c);
    EXPECT_EQ(options.action, c.action) << describe(c);
  }
}

TEST(Options, TlsReconnectAndTimestampSwitches) {
  // Reconnecting and timestamps are on unless switched off. A CA file alone does not turn TLS on.
  // CHAT_TLS takes "1" and "0" but refuses "yes", and --tls is a bare switch, so "--tls=1" is
  // refused.
  const switch_case cases[] = {
      {{}, nullptr, true, false, "", true, true},
      {{"--tls"}, nullptr, true, true, "", true, true},
      {{}, "1", true, true, "", true, true},
      {{}, "0", true, false, "", true, true},
      {{"--tls", "--ca", "var/cert.pem"}, nullptr, true, true, "var/cert.pem", true, true},
      {{"--ca=ca.pem", "--no-reconnect", "--no-timestamps"}, nullptr, true, false, "ca.pem", false, false},
      {{}, "yes", false, false, "", true, true},
      {{"--ca"}, nullptr, false, false, "", true, true},
      {{"--tls=1"}, nullptr, false, false, "", true, true},
  };
  for (const switch_case& c : cases) {
    std::vector<const char*> argv = {"client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // New for each case, so that no switch carries over from the row before.
    client_options options{};
    char error[160];
    std::string what = std::to_string(c.args.size()) + " args, CHAT_TLS=" + (c.env_tls ? c.env_tls : "-");
    for (const char* arg : c.args) what += std::string(" ") + arg;
    bool ok = parse_options(static_cast<int>(argv.size()), argv.data(), {nullptr, nullptr, c.env_tls},
                            &options, error, sizeof error);
    ASSERT_EQ(ok, c.ok) << what << ": " << error;
    if (!ok) continue;
    EXPECT_EQ(options.tls, c.tls) << what;
    EXPECT_EQ(options.ca_file, c.ca_file) << what;
    EXPECT_EQ(options.reconnect, c.reconnect) << what;
    EXPECT_EQ(options.timestamps, c.timestamps) << what;
  }
}

TEST(Reconnect, DelaysDoubleUpToThirtySeconds) {
  // The delay is 2 to the power of the attempt, at most 30: attempt 4 waits 16 seconds, and
  // attempt 5 would wait 32 but gets 30.
  const double expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int attempt = 0; attempt < 8; ++attempt) {
    EXPECT_DOUBLE_EQ(reconnect_delay_s(attempt, 1.0), expected[attempt]) << "attempt " << attempt;
  }
  EXPECT_DOUBLE_EQ(reconnect_delay_s(0, 0.8), 0.8);
  // The factor is applied after the limit: 30 * 1.2 = 36, so a wait can be longer than thirty
  // seconds. An attempt number as high as 40 must still end at the limit and not overflow on the
  // way.
  EXPECT_DOUBLE_EQ(reconnect_delay_s(40, 1.2), 36.0);
}

TEST(Commands, JoinPasswordsAreMasked) {
  // All that follows the room name becomes one "***", so neither the length of the password nor
  // its number of words shows. The spaces before it are kept: two stay two. Without a password the
  // line is unchanged, trailing space included, and so is a line that does not begin with the
  // command itself, such as "/joinx a b".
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
