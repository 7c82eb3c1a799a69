// The real client under a pseudo-terminal against a scripted server on 127.0.0.1:8888.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty_client.h"
#include "script_server.h"

namespace {

const std::string connecting = "\033[35mConnecting to 127.0.0.1:8888...\n\033[0m";
const std::string invalid_username =
    "\033[1;31mInvalid username. Use 3-31 characters, alphanumeric and underscore only.\033[0m\n";
const std::string invalid_password =
    "\033[1;31mInvalid password. Must be 8+ characters with uppercase, lowercase and numbers.\033[0m\n";
const std::string help_text =
    "\033[35m=== Available Commands ===\n"
    "  /rooms           - List all available chat rooms\n"
    "  /join <room>     - Join or create a chat room\n"
    "  /help            - Show this help message\n"
    "  /quit            - Exit the chat\n"
    "\n"
    "Tips:\n"
    "- Messages will be sent to your current room\n"
    "- Your current room is shown in the prompt [room]>\n"
    "- Use /join to switch between rooms\n"
    "- Private messages don't work yet\n"
    "\033[0m";
const std::string banner = "\033[35mSuccessfully connected to server!\033[0m\n\n"
                           "\033[35mType /help to see available commands\n\n\033[0m" +
                           help_text + "\n";
const std::string disconnected = "\033[2K\r\033[1;31mDisconnected from server.\033[0m\n";
const std::string send_failed = "\033[1;31mFailed to send message\033[0m\n";
const std::string accepted = "\033[35mAuthentication successful\033[0m\n";

// SHA-256 of "Secret123" in lowercase hexadecimal.
const std::string secret_digest = "2ed06766795d58a4f22d511a672f20a6b096d3fe5b56af3a744678a9a356fd82";

std::string prompt(const std::string& room) { return "\033[2K\r\033[36m[" + room + "]> \033[0m"; }
std::string notice(const std::string& line) { return "\033[33mExecuting command: " + line + "\033[0m\n"; }
std::string received_text(const std::string& shown, const std::string& room) {
  return "\033[2K\r" + shown + prompt(room);
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class ClientTerminal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listen_on_chat_port()) << "127.0.0.1:8888 is taken"; }
  void TearDown() override {
    if (connection >= 0) close(connection);
  }

  // Answers the three prompts as they appear.
  void answer_dialogue(const std::string& choice, const std::string& name, const std::string& password) {
    ASSERT_TRUE(client.answer_dialogue(choice, name, password)) << client.output();
  }

  // Accepts the client and reads a handshake of the expected length.
  std::string accept_handshake(size_t length) {
    connection = server.accept_client();
    std::string handshake;
    if (connection >= 0) receive_at_least(connection, handshake, length);
    return handshake;
  }

  // Logs in as alice_1 with an accepted reply and waits for the first prompt.
  void enter_chat(client_input_kind input = INPUT_TERMINAL) {
    ASSERT_TRUE(client.start(input));
    answer_dialogue("1", "alice_1", "Secret123");
    ASSERT_EQ(accept_handshake(78), "LOGIN alice_1 " + secret_digest);
    ASSERT_TRUE(send_text(connection, "Authentication successful\n"));
    ASSERT_TRUE(client.read_until(accepted + banner + prompt("lobby"))) << client.unmatched();
  }

  // Types a line and waits for what it must print, ending with the prompt.
  void type_and_expect(const std::string& line, const std::string& expected) {
    client.type(line + "\n");
    ASSERT_TRUE(client.read_until(expected)) << "after typing \"" << line << "\": " << client.unmatched();
  }

  script_server server;
  pty_client client;
  int connection = -1;
};

TEST_F(ClientTerminal, LoginSendsDigestHidesPasswordAndShowsBanner) {
  ASSERT_TRUE(client.start(INPUT_TERMINAL));
  ASSERT_TRUE(client.read_until(menu));
  client.type("1\n");
  ASSERT_TRUE(client.read_until(username_prompt));
  client.type("alice_1\n");
  ASSERT_TRUE(client.read_until(password_prompt));
  EXPECT_FALSE(client.echo_is_on()) << "echo must be off while the password is typed";
  client.type("Secret123\n");
  // No echo of the password, but a line end where it was typed.
  ASSERT_TRUE(client.read_until("\n" + connecting)) << client.unmatched();
  EXPECT_EQ(client.output().find("Secret123"), std::string::npos);
  EXPECT_TRUE(client.echo_is_on());

  EXPECT_EQ(accept_handshake(78), "LOGIN alice_1 " + secret_digest);
  ASSERT_TRUE(send_text(connection, "Authentication successful\n"));
  ASSERT_TRUE(client.read_until(accepted + banner + prompt("lobby"))) << client.unmatched();

  ASSERT_TRUE(send_text(connection, "Welcome, alice_1!\n"));
  ASSERT_TRUE(client.read_until(received_text("\033[35mWelcome, alice_1!\033[0m\n", "lobby")))
      << client.unmatched();
  ASSERT_TRUE(send_text(connection, "[lobby] bob: hi there\n"));
  ASSERT_TRUE(client.read_until(
      received_text("\033[37m[lobby] \033[1;33mbob\033[37m: hi there\033[0m\n", "lobby")))
      << client.unmatched();

  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  std::string after;
  EXPECT_TRUE(wait_for_close(connection, after));
  EXPECT_EQ(after, "") << "\"/quit\" is never sent";
  EXPECT_EQ(client.output().find("Disconnected"), std::string::npos) << "\"/quit\" prints nothing";
}

TEST_F(ClientTerminal, RegistrationEndsWithZeroWhateverTheReply) {
  const char* replies[] = {"Registration successful\n", "Registration failed: name taken\n"};
  for (const char* reply : replies) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_PIPE));
    run.type("2 and more\nbob_2\nSecret123\n");
    int fd = server.accept_client();
    ASSERT_GE(fd, 0);
    std::string handshake;
    receive_at_least(fd, handshake, 79);
    EXPECT_EQ(handshake, "REGISTER bob_2 " + secret_digest);
    send_text(fd, reply);
    EXPECT_TRUE(exited_with(run.wait_exit(), 0)) << "reply: " << reply;
    std::string shown = reply;
    shown.pop_back();
    const char* colour = shown.find("successful") != std::string::npos ? "\033[35m" : "\033[37m";
    EXPECT_NE(run.output().find(colour + shown + "\033[0m\n"), std::string::npos) << run.output();
    std::string rest;
    EXPECT_TRUE(wait_for_close(fd, rest));
    close(fd);
  }
}

TEST_F(ClientTerminal, HandshakeRepliesThatEndTheClient) {
  const struct {
    const char* choice;
    const char* reply;  // null: the server closes without a reply
    std::string shown;
    int status;
  } cases[] = {
      {"1", "Authentication failed\n", "\033[37mAuthentication failed\033[0m\n", 1},
      {"", "Authentication failed\n", "\033[37mAuthentication failed\033[0m\n", 1},
      {" 2", "Authentication success\n", "\033[37mAuthentication success\033[0m\n", 1},
      {"1", nullptr, "\033[1;31mServer disconnected\033[0m\n", 1},
      {"2", nullptr, "\033[1;31mServer disconnected\033[0m\n", 1},
  };
  for (const auto& c : cases) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_PIPE));
    run.type(std::string(c.choice) + "\ncarol\nSecret123\n");
    int fd = server.accept_client();
    ASSERT_GE(fd, 0);
    std::string command = c.choice[0] == '2' ? "REGISTER" : "LOGIN";
    std::string handshake;
    receive_at_least(fd, handshake, command.size() + 7 + secret_digest.size());
    EXPECT_EQ(handshake, command + " carol " + secret_digest) << "choice \"" << c.choice << "\"";
    if (c.reply) {
      send_text(fd, c.reply);
    }
    close(fd);
    EXPECT_TRUE(exited_with(run.wait_exit(), c.status)) << "choice \"" << c.choice << "\"";
    EXPECT_NE(run.output().find(connecting + c.shown), std::string::npos)
        << "choice \"" << c.choice << "\": " << run.output();
    EXPECT_EQ(run.output().find("Successfully connected"), std::string::npos);
  }
}

TEST_F(ClientTerminal, CredentialFailuresEndBeforeConnecting) {
  const struct {
    std::string input;  // everything typed; the input then ends
    std::string expected;
  } cases[] = {
      {"1\nal\nSecret123\n", password_prompt + invalid_username},
      {"1\nal ice\nSecret123\n", password_prompt + invalid_username},
      {"1\nalice\nSecret1\n", password_prompt + invalid_password},
      {"1\nalice\nsecret123\n", password_prompt + invalid_password},
      {"", menu + username_prompt + password_prompt + invalid_username},
      {"1\n", menu + username_prompt + password_prompt + invalid_username},
      {"1\nalice\n", password_prompt + invalid_password},
      {"1\nalice", password_prompt + invalid_password},
  };
  for (const auto& c : cases) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_PIPE));
    run.type(c.input);
    run.end_input();
    EXPECT_TRUE(exited_with(run.wait_exit(), 1)) << "input: \"" << c.input << "\"";
    EXPECT_NE(run.output().find(c.expected), std::string::npos)
        << "input: \"" << c.input << "\": " << run.output();
    EXPECT_EQ(run.output().find("Connecting"), std::string::npos) << "input: \"" << c.input << "\"";
    EXPECT_FALSE(server.has_waiting_client()) << "input: \"" << c.input << "\"";
  }
}

TEST_F(ClientTerminal, OverlongAnswerLinesAreCutAndTheirRestDropped) {
  ASSERT_TRUE(client.start(INPUT_PIPE));
  // The rest of each line is dropped, so every answer comes from its own line.
  client.type("2" + std::string(10000, '9') + "\n" + std::string(10000, 'a') + "\n" + "Secret123" +
              std::string(10000, 'z') + "\n");
  std::string handshake = accept_handshake(105);
  // The password is the first 63 characters of its line.
  std::string expected = "REGISTER ";
  expected.append(31, 'a');
  expected += " 3467409e6faab2db7beb2fcfd7861bcca5f11f133ad62d15d3451a73033029df";
  EXPECT_EQ(handshake, expected);
  send_text(connection, "Registration successful\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, RestOfALongPasswordLineIsNeverSentAsChat) {
  ASSERT_TRUE(client.start(INPUT_PIPE));
  client.type("1\nalice_1\nSecret123" + std::string(10000, 'z') + "\nhello\n");
  EXPECT_EQ(accept_handshake(78).substr(0, 14), "LOGIN alice_1 ");
  send_text(connection, "Authentication successful\n");
  std::string chat;
  receive_at_least(connection, chat, 5);
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  wait_for_close(connection, chat);
  EXPECT_EQ(chat, "hello");
}

TEST(ClientWithoutServer, ConnectionFailedOnStandardError) {
  pty_client client;
  ASSERT_TRUE(client.start(INPUT_PIPE));
  client.type("1\nalice_1\nSecret123\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 1));
  EXPECT_NE(client.output().find(connecting), std::string::npos) << client.output();
  EXPECT_EQ(client.errors(), "\033[31mError: Connection failed (Connection refused)\033[0m\n");
}

TEST_F(ClientTerminal, EchoComesBackHoweverThePasswordPromptIsLeft) {
  const struct {
    const char* how;
    int signal_number;  // 0: the input ends
    const char* typed;  // what is typed instead of a signal being sent
  } cases[] = {
      {"Ctrl-C", SIGINT, "\x03"},
      {"SIGTERM", SIGTERM, nullptr},
      {"SIGHUP", SIGHUP, nullptr},
      {"end of input", 0, "\x04"},
  };
  for (const auto& c : cases) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_TERMINAL));
    ASSERT_TRUE(run.read_until(menu));
    run.type("1\nalice_1\n");
    ASSERT_TRUE(run.read_until(password_prompt)) << c.how;
    ASSERT_FALSE(run.echo_is_on()) << c.how;
    if (c.typed) {
      run.type(c.typed);
    } else {
      run.send_signal(c.signal_number);
    }
    int status = run.wait_exit();
    if (c.signal_number) {
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
          << c.how << ": status " << status;
    } else {
      EXPECT_TRUE(exited_with(status, 1)) << c.how;
      EXPECT_NE(run.output().find(password_prompt + "\n" + invalid_password), std::string::npos)
          << c.how << ": " << run.output();
    }
    EXPECT_TRUE(run.echo_is_on()) << c.how;
  }
}

TEST_F(ClientTerminal, LocalCommandsPromptAndWhatIsSent) {
  enter_chat();
  const std::string long_room(40, 'r');
  type_and_expect("/join dev", notice("/join dev") + prompt("dev"));
  type_and_expect("/join " + long_room, notice("/join " + long_room) + prompt(long_room.substr(0, 31)));
  type_and_expect("/join ", notice("/join ") + prompt("lobby"));
  type_and_expect("/join dev secret", notice("/join dev secret") + prompt("dev secret"));
  type_and_expect("/join", notice("/join") + prompt("dev secret"));
  type_and_expect("/rooms", notice("/rooms") + prompt("dev secret"));
  type_and_expect("/help", "/help\n" + help_text + prompt("dev secret"));
  type_and_expect("", prompt("dev secret"));
  type_and_expect("hello world", "hello world\n" + prompt("dev secret"));
  type_and_expect("/help ", notice("/help ") + prompt("dev secret"));
  type_and_expect("/QUIT", notice("/QUIT") + prompt("dev secret"));

  const std::string expected_stream = "/join dev/join " + long_room + "/join /join dev secret/join" +
                                      "/roomshello world/help /QUIT";
  std::string stream;
  EXPECT_TRUE(receive_at_least(connection, stream, expected_stream.size()));
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  wait_for_close(connection, stream);
  EXPECT_EQ(stream, expected_stream) << "no line ends, nothing for /help, the empty line or /quit";
  EXPECT_EQ(count_of(client.output(), "Executing command: /help\033"), 0u);
  EXPECT_EQ(count_of(client.output(), "Executing command: hello"), 0u);
}

TEST_F(ClientTerminal, LongAndBinaryInputLines) {
  enter_chat(INPUT_PIPE);
  const std::string typed_bytes = "/x\x1b[2J\x01\xff";
  client.type(typed_bytes + "\n");
  ASSERT_TRUE(client.read_until(notice("/x^[[2J^A\xff") + prompt("lobby"))) << client.unmatched();
  client.type(std::string(10000, 'y') + "\n");
  // A line of 1023 characters is one piece; "/quit" after it on the same
  // line is then a line of its own.
  client.type(std::string(1023, 'x') + "/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  std::string stream;
  wait_for_close(connection, stream);
  EXPECT_EQ(stream, typed_bytes + std::string(10000, 'y') + std::string(1023, 'x'));
}

TEST_F(ClientTerminal, ServerGoingAwayIsToldOnceAndQuitStillEndsWithZero) {
  enter_chat();
  close(connection);
  connection = -1;
  ASSERT_TRUE(client.read_until(disconnected + prompt("lobby"))) << client.unmatched();
  // The first send after the close may still be taken by the kernel; later
  // ones fail, and none may end the client by a broken pipe.
  bool failure_seen = false;
  for (int attempt = 0; attempt < 20 && !failure_seen; ++attempt) {
    client.type("anyone?\n");
    failure_seen = client.read_until(send_failed, 250);
  }
  EXPECT_TRUE(failure_seen) << client.output();
  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  EXPECT_EQ(count_of(client.output(), "Disconnected from server."), 1u);
}

TEST_F(ClientTerminal, AcceptedLoginOnAFullServerReportsTheClose) {
  ASSERT_TRUE(client.start(INPUT_TERMINAL));
  answer_dialogue("1", "alice_1", "Secret123");
  accept_handshake(78);
  send_text(connection, "Authentication successful\nServer is full\n");
  close(connection);
  connection = -1;
  ASSERT_TRUE(client.read_until("\033[35mAuthentication successful\nServer is full\033[0m\n" + banner))
      << client.output();
  ASSERT_TRUE(client.read_until(disconnected + prompt("lobby"))) << client.unmatched();
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

// Every escape sequence on the screen must be one the client writes itself.
bool only_own_sequences(const std::string& output, std::string& offending) {
  const char* own[] = {"\033[2K", "\033[0m", "\033[31m", "\033[32m", "\033[33m", "\033[35m",
                       "\033[36m", "\033[37m", "\033[1;31m", "\033[1;33m"};
  for (size_t at = output.find('\033'); at != std::string::npos; at = output.find('\033', at + 1)) {
    bool known = false;
    for (const char* sequence : own) known = known || output.compare(at, strlen(sequence), sequence) == 0;
    if (!known) {
      offending = output.substr(at, 16);
      return false;
    }
  }
  return true;
}

TEST_F(ClientTerminal, HostileServerTextsAreShownSafely) {
  enter_chat();
  std::string flood;
  std::string hostile = "\033]0;owned\007\033[2J\033[H\x01\x7f[x] y\033[1m: z\xff\x80\r\n";
  hostile += std::string(1, '\0') + "\x9b" "2J\n";
  while (flood.size() < 64 * 1024) flood += hostile;
  ASSERT_TRUE(send_text(connection, flood));
  // The close comes after the flood, so its notice shows that every piece was handled.
  shutdown(connection, SHUT_WR);
  ASSERT_TRUE(client.read_until(disconnected + prompt("lobby"), 20000)) << client.unmatched();
  std::string offending;
  EXPECT_TRUE(only_own_sequences(client.output(), offending)) << "raw sequence: " << offending;
  EXPECT_NE(client.output().find("^[]0;owned^G^[[2J^[[H^A^?"), std::string::npos);
  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

}  // namespace
