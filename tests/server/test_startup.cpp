// Integration tests of the server's start: what each bad server.conf line
// logs and what the server then uses, the listening address, the cause of a
// failed bind, and the command line. Runs in a private network namespace of
// its own, since a bad port falls back to 8888.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "server_process.h"

namespace {

const std::string INVALID_COMMAND = "Invalid command. Use LOGIN or REGISTER\n";
const std::string REFUSED = "(refused)";
constexpr int REPLY_TIMEOUT_MS = 5000;

// Connects to the loopback address of family (127.0.0.1 or ::1) on port,
// sends a handshake of an unknown command and returns what came back until
// the server closed; REFUSED when nothing listens there.
std::string loopback_reply(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "(no socket)";
  sockaddr_storage address {};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  }
  // On loopback a connect is answered at once, accepted or refused.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    close(fd);
    return REFUSED;
  }
  const std::string line = "HELLO a b";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  pollfd waiting {fd, POLLIN, 0};
  while (poll(&waiting, 1, REPLY_TIMEOUT_MS) == 1) {
    char chunk[512];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    reply.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return reply;
}

// One start per bad line: the WARN line, and the server then running with
// what the line says it uses. A text without a port line gets one of a free
// port put first, which makes the bad line line 2.
TEST(StartupSettings, EachBadLineWarnsAndTheServerStarts) {
  const std::string long_motd = "motd=" + std::string(600, 'x') + "port=4242";
  const struct {
    std::string conf;
    std::string warning;
    bool default_port;        // the server listens on 8888, else on the free port
    std::string max_clients;  // as the "Config loaded" line reports it
  } cases[] = {
      {"port=abc\n", "server.conf line 1: port: 'abc' is not a number; using 8888", true, "500"},
      {"port=70000\n", "server.conf line 1: port: '70000' is outside 1..65535; using 8888", true, "500"},
      {"port=-1\n", "server.conf line 1: port: '-1' is outside 1..65535; using 8888", true, "500"},
      {long_motd + "\n",
       "server.conf line 2: motd: '" + std::string(40, 'x') + "...' is longer than 255 characters; using its first 255",
       false, "500"},
      {"max_clients=abc\n", "server.conf line 2: max_clients: 'abc' is not a number; using 500", false, "500"},
      {"max_clients=1e3\n", "server.conf line 2: max_clients: '1e3' is not a number; using 500", false, "500"},
      {"max_clients=0\n", "server.conf line 2: max_clients: '0' is outside 1..100000; using 1", false, "1"},
      {"prot=4242\n", "server.conf line 2: unknown key 'prot'; line ignored", false, "500"},
      {"# port\n\nport 4242\n", "server.conf line 4: no '=' in 'port 4242'; line ignored", false, "500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("server.conf: " + c.conf.substr(0, 60));
    ServerProcess server;
    ASSERT_TRUE(server.start(c.conf)) << server.console();
    const int port = server.port();
    if (c.default_port) {
      EXPECT_EQ(port, 8888);
    }
    const std::string log = server.log();
    const std::string port_text = std::to_string(port);
    EXPECT_NE(log.find("] WARN: " + c.warning + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] INFO: Config loaded: port=" + port_text + " default_room=lobby max_clients=" +
                       c.max_clients + " "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] INFO: Listening on 0.0.0.0 port " + port_text + "\n"), std::string::npos) << log;
    EXPECT_EQ(loopback_reply(AF_INET, port), INVALID_COMMAND);
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST(StartupListening, BindAddressChoosesWhereConnectionsAreTaken) {
  const struct {
    std::string address;
    bool ipv4;
    bool ipv6;
  } cases[] = {
      {"0.0.0.0", true, false},
      {"::", true, true},  // every IPv6 address, and the IPv4 ones too
      {"127.0.0.1", true, false},
      {"::1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("bind_address=" + c.address);
    ServerProcess server;
    ASSERT_TRUE(server.start("bind_address=" + c.address + "\n")) << server.console();
    const int port = server.port();
    EXPECT_NE(server.log().find("] INFO: Listening on " + c.address + " port " + std::to_string(port) + "\n"),
              std::string::npos)
        << server.log();
    EXPECT_EQ(loopback_reply(AF_INET, port), c.ipv4 ? INVALID_COMMAND : REFUSED);
    EXPECT_EQ(loopback_reply(AF_INET6, port), c.ipv6 ? INVALID_COMMAND : REFUSED);
    if (c.ipv6) {
      EXPECT_TRUE(server.wait_console("Client connected from ::1:")) << server.console();
    }
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST(StartupListening, AddressThatIsNotNumericStopsTheStart) {
  ServerProcess server;
  EXPECT_FALSE(server.start("bind_address=localhost\n"));
  int status = -1;
  ASSERT_TRUE(server.wait_exit(5000, &status));
  EXPECT_EQ(status, 1);
  const std::string log = server.log();
  EXPECT_NE(log.find("] WARN: server.conf line 2: bind_address: 'localhost' is not a numeric IPv4 or IPv6 "
                     "address; the server will not start\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] ERROR: Cannot listen on 'localhost': not a numeric IPv4 or IPv6 address\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Server initialized"), std::string::npos) << log;
}

TEST(StartupListening, BindFailureNamesThePortAndTheCause) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  ServerProcess server;
  EXPECT_FALSE(server.start("port=" + port + "\n"));
  int status = -1;
  ASSERT_TRUE(server.wait_exit(5000, &status));
  EXPECT_EQ(status, 1);
  EXPECT_NE(server.log().find("] ERROR: Bind failed on port " + port + ": Address already in use\n"),
            std::string::npos)
      << server.log();
  EXPECT_EQ(server.log().find("Server initialized"), std::string::npos);
  close(holder);
}

struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the server binary with args in dir, its output captured in files of
// a directory of their own; bounded, since the server must not start.
run_result run_server(const std::string& dir, const std::vector<std::string>& args) {
  ScratchDir capture("chat-cli-out");
  run_result result;
  pid_t child = fork();
  if (child == 0) {
    int out = open(capture.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(capture.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv {const_cast<char*>("server")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(SERVER_BINARY, argv.data());
    _exit(127);
  }
  if (child < 0) return result;
  int raw = 0;
  for (int waited = 0; waited < 500 && waitpid(child, &raw, WNOHANG) == 0; ++waited) poll(nullptr, 0, 10);
  if (waitpid(child, &raw, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &raw, 0);
  }
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  result.out = read_file(capture.file("out"));
  result.err = read_file(capture.file("err"));
  return result;
}

TEST(CommandLine, HelpAndVersionPrintAndEveryOtherArgumentIsRefused) {
  const std::string usage = "Usage: chat-server [--help | --version]\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, std::string("chat-server ") + CHAT_VERSION + "\n", ""},
      {{"--bogus"}, 2, "", "chat-server: unknown argument '--bogus'\n" + usage},
      {{"-h"}, 2, "", "chat-server: unknown argument '-h'\n" + usage},
      {{"port=9000"}, 2, "", "chat-server: unknown argument 'port=9000'\n" + usage},
      {{""}, 2, "", "chat-server: unknown argument ''\n" + usage},
      {{"--help", "--version"}, 2, "", "chat-server: too many arguments\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args: " + (c.args.empty() ? "" : c.args[0]) + (c.args.size() > 1 ? " ..." : ""));
    ScratchDir dir("chat-cli");
    const run_result result = run_server(dir.path(), c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << result.out;
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    }
    // Neither chat.db nor server.log nor anything else.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
