// The real client under a pseudo-terminal against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty_client.h"
#include "script_server.h"

namespace {

// Runs the client as a child process, feeds it keys or piped lines, and checks both what it shows
// and what reaches a server played by the test itself. The usual path is: start the client, answer
// its menu, name and password questions, accept its connection, compare the handshake line, send a
// scripted reply, then chat. The client connects before it asks anything, and that connection
// waits in the listener's queue, so a test may type its answers first and accept later. Terminal
// tests look at the screen and the cursor column, piped ones at the raw output. The fixture's
// tests share the fixed port 8888, so two of them cannot run side by side on one address.
const std::string connecting = "\033[35mConnecting to 127.0.0.1:8888...\n\033[0m";
const std::string invalid_username =
    "\033[1;31mInvalid username. Use 3-31 characters, alphanumeric and underscore only.\033[0m\n";
const std::string invalid_password =
    "\033[1;31mInvalid password. Must be 8+ characters with uppercase, lowercase and numbers.\033[0m\n";
const std::string accepted = "\033[35mAuthentication successful\033[0m\n";
const std::string banner_start = "\033[35mSuccessfully connected to server! (not encrypted)\n\n\033[0m";
const std::string not_a_choice = "\033[1;31mPlease answer 1 or 2.\033[0m\n";
const std::string no_match = "\033[1;31mThe passwords do not match.\033[0m\n";
const std::string auth_failed = "Authentication failed: Invalid credentials\n";

// Keys as a terminal sends them.
const std::string key_up = "\033[A";
// Cursor keys arrive as several bytes starting with ESC. The editing test sends them in one write
// with ordinary letters, so the client has to tell them apart in the stream.
const std::string key_left = "\033[D";
const std::string key_home = "\033[H";
const std::string key_end = "\033[F";

// SHA-256 of "Secret123" in lowercase hexadecimal.
const std::string secret_digest = "2ed54ba89022fcbec0916943baf818a07446e109eca992e2b6cc7c1370f01b6d";
// The whole handshake is one line: command, name, digest, newline. The digest has 64 characters
// whatever the password, so the length of this line also fits a login of alice_1 with a wrong
// password.
const std::string login_line = "LOGIN alice_1 " + secret_digest + "\n";

// The tests add lengths to this text to get cursor columns, counted from 0: "[lobby]> " has 9
// characters, so an empty input line has its cursor in column 9.
std::string prompt(const std::string& room) { return "[" + room + "]> "; }

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The needle must not be empty, because an empty one matches at each position.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Holds one listening server, one client and the server's end of their connection. Tests that run
// several clients in turn keep those in local variables and close the descriptors themselves,
// leaving connection for the one that TearDown should close.
class ClientTerminal : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on against a
  // foreign program that holds the port.
  void SetUp() override { ASSERT_TRUE(server.listen_on_chat_port()) << "127.0.0.1:8888 is taken"; }
  // Also runs after a failed assertion in the test body, so a test that stops early does not leave
  // its connection open for the next one.
  void TearDown() override {
    if (connection >= 0) close(connection);
  }

  // Accepts the client and reads a handshake of the expected length.
  std::string accept_handshake(size_t length) {
    // Overwrites connection without closing the old descriptor, so a test that accepts a second
    // time closes the first itself. Fatal assertions need a void function and this one returns a
    // string; a failed accept therefore shows up as an empty handshake in the caller's comparison.
    connection = server.accept_client();
    std::string handshake;
    if (connection >= 0) receive_at_least(connection, handshake, length);
    return handshake;
  }

  // Logs in as alice_1 with an accepted reply and waits for the first prompt.
  void enter_chat(client_input_kind input = INPUT_TERMINAL) {
    // A fatal assertion in a helper returns from the helper alone; the test is marked as failed
    // but its body carries on after the call.
    ASSERT_TRUE(client.start(input));
    ASSERT_TRUE(client.answer_dialogue("1", "alice_1", "Secret123")) << client.output();
    ASSERT_EQ(accept_handshake(login_line.size()), login_line);
    // The reply may go out only after the handshake has been read and compared, which keeps the
    // two sides in step.
    ASSERT_TRUE(send_text(connection, "Authentication successful\n"));
    ASSERT_TRUE(client.read_until(accepted + banner_start)) << client.unmatched();
    // With piped input there is no prompt to wait for, so the banner matched above is the sign
    // that chat has begun.
    if (input == INPUT_TERMINAL) {
      ASSERT_TRUE(client.wait_cursor_line(prompt("lobby"), 9)) << client.screen_dump();
    }
  }

  // Waits until the server has received exactly expected (and no more for now).
  void expect_received(const std::string& expected) {
    std::string got;
    // Takes what has arrived once the expected length is there, so surplus bytes that came along
    // make the comparison fail. Bytes that arrive later fall to the next check on the same
    // connection.
    receive_at_least(connection, got, expected.size());
    EXPECT_EQ(got, expected);
  }

  // Declared before client and so destroyed after it: the listener outlives the client that talks
  // to it.
  script_server server;
  pty_client client;
  // -1 means that nothing has been accepted yet, and TearDown then has nothing to close.
  int connection = -1;
};

// Walks through a login one prompt at a time instead of typing everything at once, because the
// echo setting has to be looked at while the password question is open and again after it.
TEST_F(ClientTerminal, LoginSendsDigestHidesPasswordAndShowsBanner) {
  ASSERT_TRUE(client.start(INPUT_TERMINAL));
  // The connection comes first: a server that cannot be reached is known
  // before anything is typed.
  ASSERT_TRUE(client.read_until(connecting + menu)) << client.unmatched();
  client.type("1\n");
  ASSERT_TRUE(client.read_until(username_prompt));
  client.type("alice_1\n");
  ASSERT_TRUE(client.read_until(password_prompt));
  EXPECT_FALSE(client.echo_is_on()) << "echo must be off while the password is typed";
  client.type("Secret123\n");
  // With echo off the terminal does not show the Enter key, so this line break has to come from
  // the client. Without it the next output would continue on the prompt's line.
  ASSERT_TRUE(client.read_until("\n")) << client.unmatched();
  EXPECT_TRUE(client.wait_cursor_line("")) << client.screen_dump();
  EXPECT_TRUE(client.echo_is_on());

  EXPECT_EQ(accept_handshake(login_line.size()), login_line);
  // The greeting comes in the same receive as the reply: it is not lost.
  ASSERT_TRUE(send_text(connection, "Authentication successful\nWelcome, alice_1!\n"));
  ASSERT_TRUE(client.wait_cursor_line(prompt("lobby"), 9)) << client.screen_dump();
  screen_view view = client.screen();
  // The screen text has no colour sequences, so the two messages can be matched as plain
  // neighbouring lines.
  const std::string shown = view.text();
  EXPECT_NE(shown.find("Authentication successful\nSuccessfully connected to server! (not encrypted)\n"),
            std::string::npos) << shown;
  EXPECT_EQ(shown.find("Warning: this connection is not encrypted"), std::string::npos)
      << "no warning for a loopback address";
  EXPECT_NE(shown.find("  /join <room> [password] - Join or create a room"), std::string::npos);
  EXPECT_NE(shown.find("  /msg <name> <text>      - Send a private message"), std::string::npos);
  EXPECT_NE(shown.find("  /who "), std::string::npos);
  EXPECT_NE(shown.find("  /me <text> "), std::string::npos);
  EXPECT_EQ(shown.find("Private messages don't work yet"), std::string::npos);
  EXPECT_NE(shown.find("Welcome, alice_1!\n[lobby]> "), std::string::npos) << shown;
  // Looks at the whole screen after the login, so the password must not have been shown at any
  // step of the dialogue.
  EXPECT_EQ(shown.find("Secret123"), std::string::npos);

  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  std::string after;
  // Collects whatever arrived between the handshake and the close. An empty string proves that the
  // client handled "/quit" itself and just closed the connection.
  EXPECT_TRUE(wait_for_close(connection, after));
  EXPECT_EQ(after, "") << "\"/quit\" is never sent";
}

TEST_F(ClientTerminal, RegistrationAsksTwiceLogsInAndAFailedOneAsksForANameAgain) {
  ASSERT_TRUE(client.start(INPUT_PIPE));
  // All answers are queued before the first reply. Four lines serve the attempt for bob_2, three
  // the one for bob_3, and the login that follows uses none, so "hello" is left over as the first
  // chat line.
  client.type("2\nbob_2\nSecret123\nSecret123\nbob_3\nSecret123\nSecret123\nhello\n");
  const struct {
    std::string expected;
    std::string reply;
  } steps[] = {
      {"REGISTER bob_2 " + secret_digest + "\n", "Registration failed. Username may already exist.\n"},
      {"REGISTER bob_3 " + secret_digest + "\n", "Registration successful. Please login.\n"},
      {"LOGIN bob_3 " + secret_digest + "\n", "Authentication successful\n"},
  };
  // Each step is a connection of its own: the refused registration, the accepted one, and the
  // login that the client makes by itself with the name and digest just registered.
  for (const auto& step : steps) {
    int fd = server.accept_client();
    ASSERT_GE(fd, 0) << step.expected << client.output();
    std::string handshake;
    receive_at_least(fd, handshake, step.expected.size());
    EXPECT_EQ(handshake, step.expected);
    send_text(fd, step.reply);
    // True when the reply starts with that word, which holds for the last step alone. That
    // connection stays open for the chat, while the two for registration are closed after their
    // reply.
    if (step.reply.rfind("Authentication", 0) == 0) {
      connection = fd;
    } else {
      close(fd);
    }
  }
  expect_received("hello\n");
  // The two prompts stand directly next to each other because piped input is not echoed between
  // them.
  EXPECT_TRUE(client.read_until(password_prompt + password_again_prompt)) << client.unmatched();
  EXPECT_TRUE(client.read_until("\033[35mRegistration failed. Username may already exist.\033[0m\n" +
                                username_prompt)) << client.unmatched();
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, WrongPasswordIsAskedAgainThreeTriesInAll) {
  // Right on the second try: the name stays, a new connection takes the new password.
  ASSERT_TRUE(client.start(INPUT_PIPE));
  // The wrong password differs from the right one in its last digit, so it passes the client's own
  // rules and it is the server that has to refuse it.
  client.type("1\nalice_1\nSecret124\nSecret123\n");
  int fd = server.accept_client();
  ASSERT_GE(fd, 0);
  std::string handshake;
  receive_at_least(fd, handshake, login_line.size());
  // "LOGIN alice_1 " has 14 characters. The name has to be the same while the rest of the line
  // differs, as a different password gives a different digest.
  EXPECT_EQ(handshake.substr(0, 14), "LOGIN alice_1 ");
  EXPECT_NE(handshake, login_line);
  send_text(fd, auth_failed);
  close(fd);
  EXPECT_EQ(accept_handshake(login_line.size()), login_line);
  send_text(connection, "Authentication successful\n");
  // The first 21 characters are "Authentication failed", without the reason that follows the
  // colon.
  ASSERT_TRUE(client.read_until(auth_failed.substr(0, 21))) << client.output();
  // The password prompt is followed directly by the success message: neither the menu nor the name
  // question came in between.
  ASSERT_TRUE(client.read_until(password_prompt + accepted)) << client.unmatched();
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));

  // Three refusals end the run.
  pty_client run;
  ASSERT_TRUE(run.start(INPUT_PIPE));
  // Four passwords are supplied and the last one is right. If the client allowed a fourth try, it
  // would have an answer ready and would connect again, which the final check would notice.
  run.type("1\nalice_1\nSecret124\nSecret125\nSecret126\nSecret123\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    int refused = server.accept_client();
    ASSERT_GE(refused, 0) << "attempt " << attempt << run.output();
    std::string line;
    receive_at_least(refused, line, login_line.size());
    // The handshake is read before the refusal is sent and the connection closed. Closing with
    // unread data could reset the connection and lose the reply.
    send_text(refused, auth_failed);
    close(refused);
  }
  EXPECT_TRUE(exited_with(run.wait_exit(), 1)) << run.output();
  EXPECT_FALSE(server.has_waiting_client()) << "no fourth try";
}

TEST_F(ClientTerminal, HandshakeRepliesThatEndTheClient) {
  // The rows cover a reply that merely resembles the success text, a refusal with and without a
  // line end, a close without any reply, and menu answers with blank lines before or spaces around
  // them. In each row the client must show the message and exit with 1.
  const struct {
    const char* input;
    const char* reply;  // null: the server closes without a reply
    std::string shown;
  } cases[] = {
      {"1\ncarol\nSecret123\n", "Authentication success\n", "\033[35mAuthentication success\033[0m\n"},
      {"\n\n1\ncarol\nSecret123\n", "Server is full\n", "\033[35mServer is full\033[0m\n"},
      {"1\ncarol\nSecret123\n", "Server is full", "\033[35mServer is full\033[0m\n"},
      {"1\ncarol\nSecret123\n", "Too many sessions for this user\n",
       "\033[35mToo many sessions for this user\033[0m\n"},
      {" 2 \ncarol\nSecret123\nSecret123\n", "Server is full\n", "\033[35mServer is full\033[0m\n"},
      {"1\ncarol\nSecret123\n", nullptr, "\033[1;31mServer disconnected\033[0m\n"},
      {"2\ncarol\nSecret123\nSecret123\n", nullptr, "\033[1;31mServer disconnected\033[0m\n"},
  };
  for (const auto& c : cases) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_PIPE));
    run.type(c.input);
    int fd = server.accept_client();
    ASSERT_GE(fd, 0);
    // Finds the menu choice by position. In " 2 \ncarol..." the first "2" is at index 1, which
    // means registration; in "1\ncarol\nSecret123\n" it is at index 15, inside the password, which
    // means login. A new row must keep its choice within the first two characters if it registers.
    std::string command = std::string(c.input).find("2") < 2 ? "REGISTER" : "LOGIN";
    std::string handshake;
    // The 8 stands for the space, the five letters of "carol", the second space and the newline. A
    // row with another name needs another number.
    receive_at_least(fd, handshake, command.size() + 8 + secret_digest.size());
    EXPECT_EQ(handshake, command + " carol " + secret_digest + "\n") << "input \"" << c.input << "\"";
    // For a row with a null reply the connection is closed right after the handshake, which the
    // client has to report as a disconnect.
    if (c.reply) send_text(fd, c.reply);
    close(fd);
    EXPECT_TRUE(exited_with(run.wait_exit(), 1)) << "input \"" << c.input << "\"";
    EXPECT_NE(run.output().find(c.shown), std::string::npos)
        << "input \"" << c.input << "\": " << run.output();
    EXPECT_EQ(run.output().find("Successfully connected"), std::string::npos);
    // Each of the two blank answers brings the menu up again, and the third showing gets the "1".
    if (std::string(c.input).find("\n\n") == 0) {
      EXPECT_EQ(count_of(run.output(), menu), 3u);
    }
  }
}

TEST_F(ClientTerminal, SilentServerIsGivenUpAfterTenSeconds) {
  ASSERT_TRUE(client.start(INPUT_PIPE));
  client.type("1\nalice_1\nSecret123\n");
  // The connection is kept open and silent from here on. A close would take the "Server
  // disconnected" path instead, so the client's own time limit is the one thing that can end the
  // wait.
  EXPECT_EQ(accept_handshake(login_line.size()), login_line);
  // The limit of 15000 ms leaves room beyond the client's ten seconds.
  ASSERT_TRUE(client.read_until("\033[1;31mServer did not answer\033[0m\n", 15000)) << client.output();
  EXPECT_TRUE(exited_with(client.wait_exit(), 1));
}

TEST_F(ClientTerminal, RefusedAnswersAreAskedAgainAndTheEndOfInputEndsWithZero) {
  // Each expected text is matched as one unbroken piece, so it also proves that nothing else was
  // printed between a refusal and the repeated question. The final newline ends the open prompt's
  // line when the input runs out. "12" must not pass as "1", and in the last row "alice" counts as
  // an answer although no line end follows it.
  const struct {
    std::string input;  // everything typed; the input then ends
    std::string expected;
  } cases[] = {
      {"", menu + "\n"},
      {"\n\n", menu + menu + menu + "\n"},
      {"3\n", menu + not_a_choice + menu + "\n"},
      {"12\n1\n", menu + not_a_choice + menu + username_prompt + "\n"},
      {"1\nal\n", username_prompt + invalid_username + username_prompt + "\n"},
      {"1\nal ice\n", username_prompt + invalid_username + username_prompt + "\n"},
      {"1\nalice\nSecret1\n", password_prompt + invalid_password + password_prompt + "\n"},
      {"1\nalice\nsecret123\n", password_prompt + invalid_password + password_prompt + "\n"},
      {"2\nalice\nSecret123\nSecret124\n", password_again_prompt + no_match + password_prompt + "\n"},
      {"1\nalice", username_prompt + password_prompt + "\n"},
  };
  for (const auto& c : cases) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_PIPE));
    // The input is closed straight after the last byte, so the client meets the end of input at
    // whichever question is open then, and has to exit with 0 from each of them.
    run.type(c.input);
    run.end_input();
    EXPECT_TRUE(exited_with(run.wait_exit(), 0)) << "input: \"" << c.input << "\"";
    EXPECT_NE(run.output().find(c.expected), std::string::npos)
        << "input: \"" << c.input << "\": " << run.output();
    // The connection was made before the menu, and no handshake went on it.
    int fd = server.accept_client();
    ASSERT_GE(fd, 0) << "input: \"" << c.input << "\"";
    std::string sent;
    EXPECT_TRUE(wait_for_close(fd, sent));
    EXPECT_EQ(sent, "") << "input: \"" << c.input << "\"";
    close(fd);
  }
}

TEST_F(ClientTerminal, OverlongNameAndPasswordAreAskedAgainNotCut) {
  ASSERT_TRUE(client.start(INPUT_PIPE));
  // A name of 40 characters and a password of 9 + 81 = 90, each followed by a valid answer. The
  // client must drop the whole overlong line; a leftover piece would be taken as the next answer
  // and the handshake below would differ.
  client.type("1\n" + std::string(40, 'a') + "\nalice_1\n" + "Secret123" + std::string(81, 'z') +
              "\nSecret123\nhello\n");
  // Matches only if the valid name and the valid password were both read whole after the refused
  // ones.
  EXPECT_EQ(accept_handshake(login_line.size()), login_line);
  EXPECT_TRUE(client.read_until("\033[1;31mUser name too long (40 characters, at most 31).\033[0m\n" +
                                username_prompt)) << client.output();
  EXPECT_TRUE(client.read_until("\033[1;31mPassword too long (at most 63 characters).\033[0m\n" +
                                password_prompt)) << client.output();
  send_text(connection, "Authentication successful\n");
  // Nothing of the refused answers is ever sent as chat.
  expect_received("hello\n");
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

// Uses no fixture, because that would open the very port which has to be closed here. The kernel
// then refuses the connection at once.
TEST(ClientWithoutServer, ConnectionRefusedBeforeAnyPrompt) {
  pty_client client;
  ASSERT_TRUE(client.start(INPUT_PIPE));
  EXPECT_TRUE(exited_with(client.wait_exit(), 1));
  // Compares the complete output, so a menu or prompt before or after the error would fail the
  // test. No input is typed either, which shows that the client does not wait for any.
  EXPECT_EQ(client.output(), connecting +
                                 "\033[1;31mCould not connect to 127.0.0.1:8888: Connection refused\033[0m\n");
}

TEST(ClientWithoutServer, BlackHoledPortIsGivenUpAfterTenSeconds) {
  // SYNs to the port vanish, as behind a firewall that drops them.
  ASSERT_EQ(system("nft add table inet blackhole && nft add chain inet blackhole input "
                   "'{ type filter hook input priority 0; }' && "
                   "nft add rule inet blackhole input tcp dport 7777 drop"), 0);
  pty_client client;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.start(INPUT_PIPE, {"--port", "7777"}));
  // Waits longer than the client should need, and the filter rule stays in force until the client
  // has ended.
  int status = client.wait_exit(20000);
  auto took = std::chrono::steady_clock::now() - started;
  system("nft delete table inet blackhole");
  EXPECT_TRUE(exited_with(status, 1)) << client.output();
  EXPECT_NE(client.output().find("Could not connect to 127.0.0.1:7777: Connection timed out"),
            std::string::npos) << client.output();
  // The lower bound shows that the client really waited, the upper one that its own limit ended
  // the attempt and not the kernel's, which is usually far longer. Both leave some slack around
  // ten seconds for a busy machine.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LE(took, std::chrono::seconds(13));
}

TEST(ClientOptions, HelpVersionAndBadOptions) {
  // Status 0 stands for an answered request, 2 for wrong usage and 1 for a failure at run time.
  // Port 65536 is the first number above the valid range and 0 the one just below it. Names ending
  // in ".invalid" are reserved and do not resolve.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* on_stdout;  // expected in standard output, or null
    const char* on_stderr;  // expected in standard error, or null
  } cases[] = {
      {{"--help"}, {}, 0, "Usage: client [--host HOST[:PORT]] [--port PORT] [--tls]", nullptr},
      {{"--version"}, {}, 0, "client ", nullptr},
      {{"--bogus"}, {}, 2, nullptr, "unknown option '--bogus'\nUsage: client"},
      {{"--port", "0"}, {}, 2, nullptr, "invalid port '0'\nUsage: client"},
      {{"--port", "65536"}, {}, 2, nullptr, "invalid port"},
      {{"--port"}, {}, 2, nullptr, "needs a value"},
      {{}, {"CHAT_PORT=http"}, 2, nullptr, "invalid CHAT_PORT"},
      {{"--host", "no.such.host.invalid"}, {}, 1, "Unknown host no.such.host.invalid: ", nullptr},
  };
  for (const auto& c : cases) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_PIPE, c.args, c.env));
    // Answers are supplied even though no row should use them, so a client that wrongly went on
    // would not sit waiting for input.
    run.type("1\nalice_1\nSecret123\n");
    // Names the row in failure messages. A row without arguments must have an environment entry,
    // since the first one is used then.
    std::string what = c.args.empty() ? c.env[0] : c.args[0];
    EXPECT_TRUE(exited_with(run.wait_exit(), c.status)) << what;
    if (c.on_stdout) {
      EXPECT_NE(run.output().find(c.on_stdout), std::string::npos) << what << ": " << run.output();
    }
    if (c.on_stderr) {
      EXPECT_NE(run.errors().find(c.on_stderr), std::string::npos) << what << ": " << run.errors();
    }
    // Usage errors belong on standard error alone, so a script that reads standard output gets
    // nothing mixed into it.
    if (c.status == 2) {
      EXPECT_EQ(run.output(), "") << what;
    }
    // Help, version and usage errors have to end the run before the menu comes up.
    if (c.status != 1) {
      EXPECT_EQ(run.output().find("Choice"), std::string::npos) << what;
    }
  }
}

TEST(ClientOptions, HostAndPortFromOptionsAndEnvironment) {
  // The rows fix the order of precedence: options win over the environment, and a port written
  // inside the host value wins over both --port and CHAT_PORT. The losing value is 8888 where
  // there is one, so a wrong choice would not reach the listener on 9911. Both "--port 9911" and
  // "--port=9911" have to work.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* connecting;
  } cases[] = {
      {{"--host", "127.0.0.1", "--port", "9911"}, {}, "Connecting to 127.0.0.1:9911..."},
      {{"--port=9911", "--host=localhost"}, {}, "Connecting to localhost:9911..."},
      {{}, {"CHAT_HOST=localhost", "CHAT_PORT=9911"}, "Connecting to localhost:9911..."},
      {{"--port", "9911"}, {"CHAT_PORT=8888"}, "Connecting to 127.0.0.1:9911..."},
      {{"--host", "localhost:9911", "--port", "8888"}, {}, "Connecting to localhost:9911..."},
      {{"--host=127.0.0.1:9911"}, {"CHAT_PORT=8888"}, "Connecting to 127.0.0.1:9911..."},
  };
  // One listener serves all rows, which is why each row closes its connection and waits for its
  // client to exit before the next one starts.
  script_server other;
  ASSERT_TRUE(other.listen_on_chat_port(9911));
  for (const auto& c : cases) {
    pty_client run;
    ASSERT_TRUE(run.start(INPUT_PIPE, c.args, c.env));
    run.type("1\nalice_1\nSecret123\n");
    int fd = other.accept_client();
    ASSERT_GE(fd, 0) << c.connecting;
    std::string handshake;
    receive_at_least(fd, handshake, login_line.size());
    EXPECT_EQ(handshake, login_line);
    // A refusal is the shortest way to end the client after the handshake, without going through a
    // chat.
    send_text(fd, "Server is full\n");
    close(fd);
    EXPECT_TRUE(exited_with(run.wait_exit(), 1));
    EXPECT_NE(run.output().find(c.connecting), std::string::npos) << run.output();
  }
}

TEST_F(ClientTerminal, EchoComesBackHoweverThePasswordPromptIsLeft) {
  // Ctrl-C and end of input are typed as bytes 3 and 4, which the terminal itself turns into
  // SIGINT and an end of file. In the Ctrl-C row the signal number is therefore what the client
  // should die from, not something the test sends.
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
    // No connection is accepted in this test. The client still gets to its menu, because the
    // connection is established as soon as it is in the listener's queue.
    ASSERT_TRUE(run.start(INPUT_TERMINAL));
    ASSERT_TRUE(run.read_until(menu));
    run.type("1\nalice_1\n");
    ASSERT_TRUE(run.read_until(password_prompt)) << c.how;
    // Fatal, because the rest of the row proves nothing unless echo was really off before the
    // client was stopped.
    ASSERT_FALSE(run.echo_is_on()) << c.how;
    if (c.typed) {
      run.type(c.typed);
    } else {
      run.send_signal(c.signal_number);
    }
    int status = run.wait_exit();
    if (c.signal_number) {
      // The client has to die from the signal itself after restoring the terminal, so that its
      // parent sees the true cause. An ordinary exit with some status would fail here.
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
          << c.how << ": status " << status;
    } else {
      EXPECT_TRUE(exited_with(status, 0)) << c.how;
      // End of input ends the prompt's line and the run. It must not be treated as an empty
      // password, which would be refused and asked for again.
      EXPECT_NE(run.output().find(password_prompt + "\n"), std::string::npos) << c.how << ": " << run.output();
      EXPECT_EQ(run.output().find(invalid_password), std::string::npos) << c.how;
    }
    // Reads the setting after the client is gone, so this is the state that the next program on
    // the terminal would find.
    EXPECT_TRUE(run.echo_is_on()) << c.how;
  }
}

TEST_F(ClientTerminal, TypedTextAndCursorSurviveArrivingMessages) {
  enter_chat();
  client.type("hello wor");
  // 9 columns of prompt and 9 characters of text put the cursor in column 18. The three Left keys
  // then take it to 15, just before "wor".
  ASSERT_TRUE(client.wait_cursor_line(prompt("lobby") + "hello wor", 18)) << client.screen_dump();
  client.type(key_left + key_left + key_left);
  ASSERT_TRUE(client.wait_cursor_line(prompt("lobby") + "hello wor", 15)) << client.screen_dump();
  // One batch of lines, then one line in two pieces.
  ASSERT_TRUE(send_text(connection, "[lobby] bob: one\n[lobby] bob: two\n"));
  ASSERT_TRUE(client.wait_screen("[lobby] bob: two\n")) << client.screen_dump();
  ASSERT_TRUE(send_text(connection, "[lobby] bob: thr"));
  ASSERT_TRUE(send_text(connection, "ee\n"));
  // The line sent in two pieces must show up as one, above an input line that has been redrawn
  // with its draft.
  ASSERT_TRUE(client.wait_screen("[lobby] bob: three\n" + prompt("lobby") + "hello wor"))
      << client.screen_dump();
  ASSERT_TRUE(client.wait_cursor_line(prompt("lobby") + "hello wor", 15)) << client.screen_dump();
  // Editing goes on where the cursor was.
  client.type("X" + key_home + "A" + key_end + "ld\n");
  // Traces the edits: X goes in at column 15 and gives "hello Xwor", Home and A put an A in front,
  // End and "ld" complete "Ahello Xworld". A cursor lost during the redraws would put the letters
  // elsewhere.
  expect_received("Ahello Xworld\n");
  EXPECT_TRUE(client.wait_screen("[lobby] bob: one\n[lobby] bob: two\n[lobby] bob: three\n"
                                 "[lobby]> Ahello Xworld\n[lobby]> "))
      << client.screen_dump();
  // An input line that wraps comes back whole below the message, with no
  // piece of it left above.
  client.type(std::string(100, 'w'));
  // The prompt and 100 letters need 109 columns. The first row of 80 holds the prompt and 71
  // letters, the second the remaining 29.
  ASSERT_TRUE(client.wait_cursor_line(std::string(29, 'w'), 29)) << client.screen_dump();
  ASSERT_TRUE(send_text(connection, "[lobby] bob: four\n"));
  ASSERT_TRUE(client.wait_screen("[lobby]> Ahello Xworld\n[lobby] bob: four\n[lobby]> " +
                                 std::string(71, 'w') + "\n" + std::string(29, 'w')))
      << client.screen_dump();
  // Ctrl-U empties the line first, because Ctrl-D counts as end of input only on an empty line.
  client.type("\025\x04");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, EveryLineIsShownOnceWhateverTheReceives) {
  enter_chat();
  // The same line twice, and a tail without a line end that is shown once
  // nothing more comes.
  ASSERT_TRUE(send_text(connection, "[lobby] bob: ok\n[lobby] bob: ok\nWelcome, alice_1! You are in room lobby"));
  ASSERT_TRUE(client.wait_screen("Welcome, alice_1! You are in room lobby\n" + prompt("lobby")))
      << client.screen_dump();
  // The newline belongs to the tail that is already on the screen, so it must not add an empty
  // line or show the tail again. The carriage return before the second newline must not be
  // visible.
  ASSERT_TRUE(send_text(connection, "\n[lobby] bob: ok\r\n"));
  ASSERT_TRUE(client.wait_screen("lobby\n[lobby] bob: ok\n" + prompt("lobby"))) << client.screen_dump();
  // Two from the first send and one from the line that ended in a carriage return and newline:
  // equal lines are not merged.
  EXPECT_EQ(count_of(client.screen().text(), "[lobby] bob: ok\n"), 3u) << client.screen_dump();
  // A batch of many lines in one send shows as the same lines one by one would.
  std::string batch, expected;
  for (int i = 0; i < 300; ++i) {
    batch += "[lobby] bob: line " + std::to_string(i) + "\n";
  }
  // The 300 lines have to stand as one unbroken run with a single prompt after them, so no prompt
  // may be left between lines.
  expected = batch + prompt("lobby");
  ASSERT_TRUE(send_text(connection, batch));
  ASSERT_TRUE(client.wait_screen(expected)) << client.screen_dump();
  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, PromptFollowsTheServersJoinReplyAndPasswordsStayHidden) {
  enter_chat();
  client.type("/join dev\n");
  // Once the server has the command, the client has sent it. The prompt must still name the old
  // room, because it follows the server's reply and not what was typed.
  expect_received("/join dev\n");
  EXPECT_TRUE(client.wait_cursor_line(prompt("lobby"))) << "no reply yet: " << client.screen_dump();
  send_text(connection, "You joined room: dev\n");
  ASSERT_TRUE(client.wait_cursor_line(prompt("dev"), 7)) << client.screen_dump();

  client.type("/join secret pa55word");
  // A fixed "***" that tells nothing of the password's length.
  ASSERT_TRUE(client.wait_cursor_line(prompt("dev") + "/join secret ***", 23)) << client.screen_dump();
  client.type("\n");
  // The masking concerns the display alone; the server gets the password as typed.
  expect_received("/join secret pa55word\n");
  send_text(connection, "Could not join room. It might be private or full.\n");
  // After a refused join the prompt stays with the room that the user is still in.
  ASSERT_TRUE(client.wait_screen("Could not join room. It might be private or full.\n" + prompt("dev")))
      << client.screen_dump();

  // Everything after the room name counts as the password, spaces included, so "b c" is hidden as
  // one "***".
  client.type("/join a b c\n");
  expect_received("/join a b c\n");
  send_text(connection, "You joined room: a\n");
  ASSERT_TRUE(client.wait_cursor_line(prompt("a"), 5)) << client.screen_dump();

  // History: Up recalls the lines, with the passwords as "***".
  client.type(key_up);
  // Each Up goes one entry further back, so the joins appear in reverse order: a, secret, dev.
  ASSERT_TRUE(client.wait_cursor_line(prompt("a") + "/join a ***")) << client.screen_dump();
  client.type(key_up);
  ASSERT_TRUE(client.wait_cursor_line(prompt("a") + "/join secret ***")) << client.screen_dump();
  client.type(key_up);
  ASSERT_TRUE(client.wait_cursor_line(prompt("a") + "/join dev")) << client.screen_dump();
  // The recalled line without a password can be sent again as it stands.
  client.type("\n");
  expect_received("/join dev\n");

  std::string shown = client.screen().text();
  EXPECT_EQ(shown.find("pa55word"), std::string::npos) << shown;
  // The second password had a space in it, so this check would catch a client that masks just one
  // word.
  EXPECT_EQ(shown.find(" b c"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Executing command: /join secret ***\n"), std::string::npos) << shown;
  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, LocalCommandsAndTooLongLines) {
  enter_chat();
  client.type("/help\n");
  ASSERT_TRUE(client.wait_screen("[lobby]> /help\n=== Available Commands ===\n")) << client.screen_dump();
  client.type("\n");
  // One byte over the limit, and below exactly 1024 bytes: together they pin down the border, with
  // the line end not counted.
  client.type(std::string(1025, 'x') + "\n");
  ASSERT_TRUE(client.wait_screen("Message too long (1025 bytes, at most 1024); not sent.\n" + prompt("lobby")))
      << client.screen_dump();
  client.type(std::string(1024, 'y') + "\n");
  client.type("/msg bob hi there\n");
  // Two characters outside ASCII, of two and three bytes. They have to pass through the line
  // editor and reach the server unchanged.
  client.type("caf\xc3\xa9 \xe2\x82\xac\n");
  // One comparison covers three lines, so it proves their order too, and that neither the empty
  // line nor the refused one got in between.
  expect_received(std::string(1024, 'y') + "\n/msg bob hi there\ncaf\xc3\xa9 \xe2\x82\xac\n");
  ASSERT_TRUE(client.wait_screen("[lobby]> caf\xc3\xa9 \xe2\x82\xac\n")) << client.screen_dump();
  ASSERT_TRUE(client.wait_screen("Executing command: /msg bob hi there\n")) << client.screen_dump();
  send_text(connection, "[PM to bob]: hi there\n");
  ASSERT_TRUE(client.read_until("\033[1;33m[PM to bob]: hi there\033[0m\n")) << client.unmatched();
  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  // Reads what is left until the client closes, which catches anything sent beyond the lines
  // compared above.
  std::string rest;
  wait_for_close(connection, rest);
  EXPECT_EQ(rest, "") << "nothing for /help, the empty line, the refused line or /quit";
}

TEST_F(ClientTerminal, TerminalIsRestoredOnEveryWayOut) {
  // A negative status stands for death by a signal: SIGTERM is 15, so its row holds -15 and is
  // compared with the signal number as the opposite of that.
  const struct {
    const char* how;
    const char* typed;   // typed at the prompt, or null
    int signal_number;   // sent instead, or 0
    bool server_closes;  // the server ends the connection instead
    int status;          // exit status, or -signal for death by that signal
  } cases[] = {
      {"/quit", "/quit\n", 0, false, 0},
      {"Ctrl-D", "\x04", 0, false, 0},
      {"Ctrl-C", "half typed\x03", 0, false, -SIGINT},
      {"SIGTERM", nullptr, SIGTERM, false, -SIGTERM},
      {"SIGHUP", nullptr, SIGHUP, false, -SIGHUP},
      {"server closes", nullptr, 0, true, 1},
  };
  for (const auto& c : cases) {
    pty_client run;
    // Without this option the client would try to connect again when the server closes, and the
    // last row would not end.
    ASSERT_TRUE(run.start(INPUT_TERMINAL, {"--no-reconnect"}));
    ASSERT_TRUE(run.read_until(menu)) << c.how;
    // Taken while the menu is open, before the password question or the line editor changes
    // anything. This is the state that has to be back at the end.
    const std::string before = run.terminal_settings();
    run.type("1\n");
    ASSERT_TRUE(run.read_until(username_prompt)) << c.how;
    run.type("alice_1\n");
    ASSERT_TRUE(run.read_until(password_prompt)) << c.how;
    run.type("Secret123\n");
    int fd = server.accept_client();
    ASSERT_GE(fd, 0) << c.how;
    std::string handshake;
    receive_at_least(fd, handshake, login_line.size());
    send_text(fd, "Authentication successful\n");
    ASSERT_TRUE(run.wait_cursor_line(prompt("lobby"), 9)) << c.how << run.screen_dump();
    // Makes sure that there is something to restore; otherwise the comparison after the exit would
    // pass without proving anything.
    EXPECT_NE(run.terminal_settings(), before) << c.how << ": readline has the terminal";
    if (c.typed) run.type(c.typed);
    if (c.signal_number) run.send_signal(c.signal_number);
    // The line and the close follow each other at once, so the client must still show the last
    // line before it reports the disconnect. Setting fd to -1 keeps the end of the loop from
    // closing the descriptor twice.
    if (c.server_closes) send_text(fd, "[lobby] bob: bye\n"), close(fd), fd = -1;
    int status = run.wait_exit();
    if (c.status >= 0) {
      EXPECT_TRUE(exited_with(status, c.status)) << c.how << ": status " << status;
    } else {
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == -c.status)
          << c.how << ": status " << status;
    }
    // The terminal outlives the client here, so its settings can still be read after each kind of
    // exit, death by signal included.
    EXPECT_EQ(run.terminal_settings(), before) << c.how;
    if (c.server_closes) {
      std::string shown = run.screen().text();
      EXPECT_NE(shown.find("[lobby] bob: bye\nDisconnected from server.\n"), std::string::npos) << shown;
      EXPECT_EQ(count_of(shown, prompt("lobby")), 0u) << "no live-looking prompt is left: " << shown;
    }
    if (fd >= 0) close(fd);
  }
}

TEST_F(ClientTerminal, ControlsFromTheServerAreShownVisibly) {
  enter_chat();
  // The literals are split because a hexadecimal escape takes in every hex digit that follows:
  // "\x9b2" would be read as one number. The first line holds control and text direction
  // characters in UTF-8 and one stray byte 9B, the second plain ASCII controls.
  ASSERT_TRUE(send_text(connection,
                        "[lobby] eve: a\xc2\x9b" "2Jb\xe2\x80\xae" "c\x9b" "d\xe2\x81\xa6" "e\n"
                        "[lobby] eve: \033[2J\033[H\033]0;owned\007\x01\x7f caf\xc3\xa9\n"));
  // A valid character is shown by its code point, as <U+009B>, while the byte 9B that is not part
  // of valid UTF-8 is shown as <9B>. The two stay distinguishable.
  ASSERT_TRUE(client.wait_screen("[lobby] eve: a<U+009B>2Jb<U+202E>c<9B>d<U+2066>e\n"))
      << client.screen_dump();
  // ASCII controls appear as a caret and the character 64 places higher: 7 becomes ^G, 27 becomes
  // ^[, and 127 is written ^?. The accented letter next to them stays as it is.
  ASSERT_TRUE(client.wait_screen("[lobby] eve: ^[[2J^[[H^[]0;owned^G^A^? caf\xc3\xa9\n"))
      << client.screen_dump();
  // Nothing cleared the screen: the banner is still there above.
  EXPECT_NE(client.screen().text().find("Successfully connected to server!"), std::string::npos);
  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, PipedInputIsSentLineByLine) {
  enter_chat(INPUT_PIPE);
  // Contains an escape sequence, a control byte and a byte that is not valid UTF-8. Piped input
  // does not go through the line editor, so all of them must arrive unchanged.
  const std::string typed_bytes = "/x\x1b[2J\x01\xff";
  client.type(typed_bytes + "\n" + std::string(2000, 'y') + "\nlast");
  // Waiting for the notice first proves that the overlong line was refused while the input was
  // still open.
  ASSERT_TRUE(client.read_until("Message too long (2000 bytes, at most 1024); not sent.")) << client.unmatched();
  client.end_input();
  // "last" was typed without a line end, and the client adds one when the input ends. Nothing of
  // the 2000 byte line may appear between the two.
  expect_received(typed_bytes + "\nlast\n");
  // The reply to the last line comes after the end of input and is still shown.
  send_text(connection, "Unknown command: /x\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
  EXPECT_NE(client.output().find("Unknown command: /x"), std::string::npos) << client.output();
  std::string rest;
  wait_for_close(connection, rest);
  EXPECT_EQ(rest, "");
}

TEST_F(ClientTerminal, ResizeRedrawsTheDraftOnce) {
  enter_chat();
  client.type("short draft");
  ASSERT_TRUE(client.wait_cursor_line(prompt("lobby") + "short draft", 20)) << client.screen_dump();
  // Narrower and then back to the original width, so the draft has to be redrawn but ends up in
  // the same place, column 9 + 11 = 20.
  client.resize(60, screen_rows);
  client.resize(screen_columns, screen_rows);
  // A line from the server afterwards proves both resizes were handled.
  send_text(connection, "[lobby] bob: after\n");
  ASSERT_TRUE(client.wait_screen("[lobby] bob: after\n" + prompt("lobby") + "short draft")) << client.screen_dump();
  EXPECT_TRUE(client.wait_cursor_line(prompt("lobby") + "short draft", 20)) << client.screen_dump();
  // A redraw that does not clear the old input line would leave a second copy of the draft on the
  // screen.
  EXPECT_EQ(count_of(client.screen().text(), "short draft"), 1u) << client.screen_dump();
  client.type("\025/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, WordsInAChatLineNeverDressItUp) {
  enter_chat();
  // Each text contains words that also occur in notices about joining, leaving, greeting or
  // private messages. Written by a user, they must not change the line's colours.
  const char* const texts[] = {"I joined the chat late", "carol left the room for a sec",
                               "Welcome, carol! nothing much", "I got a PM from carol"};
  for (const char* text : texts) {
    send_text(connection, std::string("[lobby] carol: ") + text + "\n");
    // The text in the terminal's own colour, the sender in the chat line's.
    EXPECT_TRUE(client.read_until(std::string("[lobby] \033[1;33mcarol\033[0m: ") + text + "\n"))
        << text << ": " << client.unmatched();
  }
  // Here the text is exactly the sender's name and "left the room", and the whole line gets the
  // colour. The similar text above, with "for a sec" at its end, does not. In an action line just
  // the name after the star is coloured.
  send_text(connection, "[lobby] carol: carol left the room\n[lobby] * carol waves\n");
  EXPECT_TRUE(client.read_until("\033[31m[lobby] carol: carol left the room\033[0m\n")) << client.unmatched();
  EXPECT_TRUE(client.read_until("[lobby] * \033[1;33mcarol\033[0m waves\n")) << client.unmatched();
  client.type("/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, TimestampsMentionsBellsAndCompletion) {
  // Has to come before enter_chat, which starts the client.
  client.keep_timestamps();
  enter_chat();
  // The result has the form "HH:MM " in local time, 6 characters, so the buffer of 8 has room for
  // it and the terminating zero.
  auto stamp = [] {
    char text[8];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%H:%M ", &local);
    return std::string(text);
  };
  // Taken before the lines are sent and again after they are shown, so the test still passes when
  // the minute changes in between.
  std::string before = stamp();
  send_text(connection, "Members of lobby (3): alice_1, bobby_b, carol\n[lobby] bobby_b: hey ALICE_1, look\n"
                        "[lobby] carol: alice_12 is not you\n[PM from carol]: psst\n");
  ASSERT_TRUE(client.wait_screen("[PM from carol]: psst\n")) << client.screen_dump();
  std::string after = stamp();
  screen_view view = client.screen();
  size_t mention = 0;
  for (size_t i = 0; i < view.lines.size(); ++i) {
    const std::string& line = view.lines[i];
    if (line.find("hey ALICE_1") != std::string::npos) mention = i;
    // Picks out chat lines and private messages. The prompt does not match, because a ">" and not
    // a space follows its bracket.
    if (line.find("[lobby] ") != std::string::npos || line.find("[PM from") != std::string::npos) {
      std::string shown_stamp = line.substr(0, 6);
      EXPECT_TRUE(shown_stamp == before || shown_stamp == after) << line;
    }
  }
  // 0 stands for not found. That is unambiguous, because the dialogue and the banner come before
  // the first message.
  ASSERT_GT(mention, 0u) << client.screen_dump();
  ASSERT_LT(mention, view.reverse.size());
  // The whole line behind its time stamp.
  EXPECT_EQ(view.reverse[mention].substr(6), std::string(view.lines[mention].size() - 6, 'R'))
      << view.lines[mention];
  // The next line contains the user's name as the start of a longer one. A mention needs the whole
  // name, though not the same case, as ALICE_1 above shows.
  EXPECT_EQ(view.reverse[mention + 1].find('R'), std::string::npos) << "alice_12 names someone else";
  EXPECT_EQ(count_of(client.output(), "\a"), 2u) << "one bell for the mention, one for the private message";

  // Tab completes a member's name and a command.
  client.type("/msg bo\t");
  ASSERT_TRUE(client.wait_cursor_line(prompt("lobby") + "/msg bobby_b ")) << client.screen_dump();
  // Ctrl-U clears the completed line, so the second completion starts from "/wh" alone.
  client.type("\025/wh\t");
  ASSERT_TRUE(client.wait_cursor_line(prompt("lobby") + "/who ")) << client.screen_dump();
  client.type("\025/quit\n");
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, NoColourWhenAskedOrPiped) {
  // Piped input by itself leaves the colours on, as the coloured texts in the other piped tests
  // show. The environment variable is what turns them off.
  ASSERT_TRUE(client.start(INPUT_PIPE, {}, {"NO_COLOR=1"}));
  client.type("1\nalice_1\nSecret123\n");
  EXPECT_EQ(accept_handshake(login_line.size()), login_line);
  send_text(connection, "Authentication successful\n[lobby] bob: hi\n[PM from bob]: hey\n");
  ASSERT_TRUE(client.read_until("[PM from bob]: hey\n")) << client.output();
  // Searches the complete output for the ESC byte, so the connecting message, the menu and the
  // prompts are covered as well as the chat.
  EXPECT_EQ(client.output().find('\033'), std::string::npos) << client.output();
  client.end_input();
  EXPECT_TRUE(exited_with(client.wait_exit(), 0));
}

TEST_F(ClientTerminal, AServerThatNeverReadsFreezesNothing) {
  // The server's side takes little, so the client's sends back up soon.
  script_server stalled;
  ASSERT_TRUE(stalled.listen_on_chat_port(9912, 4096));
  ASSERT_TRUE(client.start(INPUT_PIPE, {"--port", "9912"}));
  client.type("1\nalice_1\nSecret123\n");
  connection = stalled.accept_client();
  ASSERT_GE(connection, 0);
  std::string handshake;
  receive_at_least(connection, handshake, login_line.size());
  send_text(connection, "Authentication successful\n");
  ASSERT_TRUE(client.read_until(accepted));
  std::string many;
  // 8000 lines of 1001 bytes are about 8 MB, meant to exceed what the buffers between the two
  // sides can hold.
  for (int i = 0; i < 8000; ++i) many += std::string(1000, 'x') + "\n";
  // Typed from a thread: the client's notices must be read meanwhile.
  signal(SIGPIPE, SIG_IGN);
  // The typing would block once the client stops reading, so it runs beside the test. SIGPIPE is
  // ignored first, because a write after the client's death would otherwise kill the test process.
  std::thread typist([&] { client.type(many); });
  ASSERT_TRUE(client.read_until("Not sent: the server is not taking what was sent before.", 20000))
      << client.output().substr(client.output().size() > 500 ? client.output().size() - 500 : 0);
  // Incoming lines still show, and a signal still ends the client.
  send_text(connection, "[lobby] bob: still here\n");
  // Receiving has to work although sending is stuck, so the client may not block in a send.
  ASSERT_TRUE(client.read_until("still here")) << client.unmatched().substr(0, 2000);
  client.send_signal(SIGINT);
  int status = client.wait_exit();
  // Joined after the client has ended, since the thread may still be busy writing to it until
  // then. The text and the client object are used by reference and must exist until this point.
  typist.join();
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
}

TEST_F(ClientTerminal, ReconnectLogsInAgainRejoinsAndStopsWhenRefused) {
  enter_chat();
  client.type("/join dev pa55word\n");
  expect_received("/join dev pa55word\n");
  send_text(connection, "You joined room: dev\n");
  ASSERT_TRUE(client.wait_cursor_line(prompt("dev"), 7)) << client.screen_dump();
  // The listener stays open, so the client can come back to the same port.
  close(connection);
  ASSERT_TRUE(client.wait_screen("Connection lost; reconnecting in 1 s (Ctrl-C to quit)\n")) << client.screen_dump();
  // The same name and digest, then the room with its password.
  EXPECT_EQ(accept_handshake(login_line.size()), login_line);
  send_text(connection, "Authentication successful\n");
  // Sent by the client on its own after the new login: nothing was typed since the connection was
  // lost, so it must have kept both room and password.
  expect_received("/join dev pa55word\n");
  ASSERT_TRUE(client.wait_screen("Reconnected.\n")) << client.screen_dump();
  // The kept password must not appear on the screen when the join is repeated either.
  EXPECT_EQ(client.screen().text().find("pa55word"), std::string::npos) << client.screen_dump();
  close(connection);
  // A refused login does not pass by waiting.
  EXPECT_EQ(accept_handshake(login_line.size()), login_line);
  // The second reconnect meets a refusal instead of a lost connection. The client then has to give
  // up with status 1 and not announce another wait.
  send_text(connection, auth_failed);
  EXPECT_TRUE(exited_with(client.wait_exit(), 1));
  EXPECT_NE(client.screen().text().find("Authentication failed: Invalid credentials\nNot reconnecting.\n"),
            std::string::npos) << client.screen().text();
}

}  // namespace
