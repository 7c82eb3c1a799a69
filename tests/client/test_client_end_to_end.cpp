// The real server and real clients under pseudo-terminals: register, log in and chat.
#include <gtest/gtest.h>

#include <string>

#include "pty_client.h"
#include "server_process.h"

namespace {

// The trailing space counts for the cursor: "[lobby]> " puts it at column 9 and "[dev]> " at
// column 7, the values expected below.
std::string prompt(const std::string& room) { return "[" + room + "]> "; }

// Answers the dialogue on a terminal, each answer after its prompt.
void answer(pty_client& client, const std::string& choice, const std::string& name,
            const std::string& password) {
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  ASSERT_TRUE(client.answer_dialogue(choice, name, password)) << client.output();
}

// One whole registration run, which logs in straight away or asks for a
// name again; then the input ends. Returns its wait status.
int register_user(const std::string& name, const std::string& password, bool taken,
                  std::string& shown) {
  pty_client client;
  // -1 is never a normal exit for exited_with, so the caller's check fails if the client could not
  // start.
  if (!client.start(INPUT_TERMINAL)) return -1;
  answer(client, "2", name, password);
  // Holds the input open until the server has answered. answer() has already moved the match point
  // past the first user-name prompt, so for a taken name this finds the second one. The result is
  // not checked here; the caller judges the exit status and the text shown.
  client.read_until(taken ? username_prompt : "Welcome, " + name + "!", 10000);
  client.end_input();
  int status = client.wait_exit(10000);
  shown = client.output();
  return status;
}

// The registrations come first because the later logins use their accounts. Registering bob a
// second time is meant to be refused.
TEST(ClientEndToEnd, TwoUsersRegisterLogInAndChat) {
  ServerProcess server;
  ASSERT_TRUE(server.start("", false)) << server.console();

  std::string shown;
  EXPECT_TRUE(exited_with(register_user("alice", "Secret123", false, shown), 0)) << shown;
  EXPECT_NE(shown.find("\033[35mRegistration successful. Please login.\033[0m\n"
                       "\033[35mAuthentication successful\033[0m\n"), std::string::npos)
      << shown;
  EXPECT_TRUE(exited_with(register_user("bob", "Hunter2go", false, shown), 0)) << shown;
  EXPECT_TRUE(exited_with(register_user("bob", "Hunter2go", true, shown), 0));
  EXPECT_NE(shown.find("Registration failed. Username may already exist.\033[0m\n\033[35mUsername: "),
            std::string::npos) << "a failed registration asks for a name again: " << shown;

  pty_client wrong;
  ASSERT_TRUE(wrong.start(INPUT_TERMINAL));
  answer(wrong, "1", "alice", "Secret124");
  // After a wrong password only the password is asked for again. With the one given above, these
  // make three wrong ones, after which the client is expected to end with 1.
  for (const char* again : {"Secret125", "Secret126"}) {
    ASSERT_TRUE(wrong.read_until(password_prompt, 10000)) << wrong.output();
    wrong.type(std::string(again) + "\n");
  }
  EXPECT_TRUE(exited_with(wrong.wait_exit(10000), 1));
  EXPECT_EQ(wrong.output().find("Successfully connected"), std::string::npos) << wrong.output();

  pty_client alice;
  ASSERT_TRUE(alice.start(INPUT_TERMINAL));
  answer(alice, "1", "alice", "Secret123");
  ASSERT_TRUE(alice.read_until("Welcome, alice!", 10000)) << alice.output();

  pty_client bob;
  ASSERT_TRUE(bob.start(INPUT_TERMINAL));
  answer(bob, "1", "bob", "Hunter2go");
  ASSERT_TRUE(bob.read_until("Welcome, bob!", 10000)) << bob.output();
  // Seeing the prompt on the rendered screen shows that bob's client is ready for input, not just
  // that the welcome arrived.
  ASSERT_TRUE(bob.wait_cursor_line(prompt("lobby"), 9, 10000)) << bob.screen_dump();

  // read_until compares the raw bytes, colour codes included, while wait_screen compares the
  // rendered text. The second check also wants the prompt drawn again below the message.
  ASSERT_TRUE(alice.read_until("\033[32m[lobby] bob: bob joined the chat\033[0m\n", 10000))
      << alice.unmatched();
  ASSERT_TRUE(alice.wait_screen("[lobby] bob: bob joined the chat\n" + prompt("lobby"), 10000))
      << alice.screen_dump();
  alice.type("hi\n");
  ASSERT_TRUE(bob.read_until("[lobby] \033[1;33malice\033[0m: hi\n", 10000))
      << bob.unmatched();
  ASSERT_TRUE(bob.wait_screen("[lobby] alice: hi\n", 10000)) << bob.screen_dump();
  bob.type("hello alice\n");
  // A line that names the user: reverse video and the bell.
  ASSERT_TRUE(alice.read_until("\a\033[7m[lobby] \033[1;33;7mbob\033[0;7m: hello alice\033[0m\n", 10000))
      << alice.unmatched();

  bob.type("/join dev\n");
  ASSERT_TRUE(bob.read_until("\033[35mYou joined room: dev\033[0m\n", 10000)) << bob.unmatched();
  ASSERT_TRUE(bob.wait_cursor_line(prompt("dev"), 7, 10000)) << bob.screen_dump();
  // Joining dev takes bob out of the lobby, and alice, who stayed there, is told.
  ASSERT_TRUE(alice.read_until("\033[31m[lobby] bob: bob left the room\033[0m\n", 10000))
      << alice.unmatched();

  // Both ways of leaving, the /quit command and the end of input, must give exit code 0.
  alice.type("/quit\n");
  EXPECT_TRUE(exited_with(alice.wait_exit(10000), 0));
  bob.end_input();
  EXPECT_TRUE(exited_with(bob.wait_exit(10000), 0));
}

}  // namespace
