// Integration tests of the acceptor and the process life cycle, against the
// real server binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "password_digest.h"
#include "server_process.h"
#include "tcp_client.h"

namespace {

// Plays the peers of a running server over loopback TCP and checks the reply, the closing of the
// connection and the log entries that each handshake brings about. Each test has a server process
// of its own: the fixture starts one without extra settings, while the AcceptorLimits tests pass
// their own configuration. The log is written by another thread, soon after the reply, so checks
// on fresh records wait or poll for them, and a log size taken beforehand separates one step's
// entries from earlier ones. A session lasts as long as its TcpClient, so a test keeps the object
// alive for as long as it needs the user logged in.
const std::string INVALID_FORMAT =
    "Invalid format. Use: LOGIN username password or REGISTER username password\n";
const std::string INVALID_COMMAND = "Invalid command. Use LOGIN or REGISTER\n";
const std::string REGISTERED = "Registration successful. Please login.\n";
const std::string REGISTER_FAILED = "Registration failed. Username may already exist.\n";
const std::string AUTH_OK = "Authentication successful\n";
const std::string AUTH_FAILED = "Authentication failed: Invalid credentials\n";
const std::string SERVER_FULL = "Server is full\n";
// The server takes a password as a 64-character digest; registering with a plain "pw" is refused
// as a format error, so the tests send these instead.
const std::string PW = digest_of("pw");
const std::string PW1 = digest_of("pw1");
const std::string PW2 = digest_of("pw2");

// The lines of a log text as "LEVEL: message", without their stamps.
std::vector<std::string> log_entries(const std::string& text) {
  std::vector<std::string> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The first "] " ends the stamp, so "[stamp] INFO: x" yields "INFO: x". A line that does not
    // start with '[' is dropped, which also discards the tail of a record that was cut in two by
    // an offset.
    size_t end = line.find("] ");
    if (!line.empty() && line[0] == '[' && end != std::string::npos) entries.push_back(line.substr(end + 2));
  }
  return entries;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count separately:
  // "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}


class AcceptorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a body can rely on a running server.
  void SetUp() override { ASSERT_TRUE(server.start()) << server.console(); }

  // The acceptor's log entries (INFO, WARN, ERROR) written since the given
  // size of server.log; sessions of admitted users log at other levels.
  std::vector<std::string> entries_since(size_t offset) const {
    std::string text = server.log();
    std::vector<std::string> entries;
    // substr throws when the offset lies past the end, hence the size check; an offset at the end
    // simply gives no entries.
    for (const std::string& entry : log_entries(offset < text.size() ? text.substr(offset) : "")) {
      // rfind with position 0 can match only at the start, so a message that merely contains
      // "INFO: " further on is not taken.
      if (entry.rfind("INFO: ", 0) == 0 || entry.rfind("WARN: ", 0) == 0 || entry.rfind("ERROR: ", 0) == 0) {
        entries.push_back(entry);
      }
    }
    return entries;
  }

  ServerProcess server;
};

TEST_F(AcceptorTest, EveryHandshakeGetsItsReplyAndOnlyItsLogLine) {
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER alice " + PW1), REGISTERED);
  // alice's own record has to be in the file before the first case notes the log size, or it would
  // turn up among that case's entries.
  ASSERT_TRUE(server.wait_log("INFO: Registration of alice succeeded"));
  // A name of 32 characters and a command of 10 are both format errors, whereas a short unknown
  // word such as HELLO gets as far as the "Invalid command" reply.
  const std::string long_name = "LOGIN " + std::string(32, 'n') + " " + PW1;
  const std::string long_command = "LOGINLOGIN alice " + PW1;
  const std::string taken = "WARN: Registration of alice refused: the name is taken or too like another";
  const std::string not_digest = "WARN: Registration of carl refused: not a valid name or password";
  // The order of the cases matters: bob is registered by one case and logs in in a later one.
  // Words after the password are expected to be ignored in both commands, but one extra character
  // joined to it makes the line invalid.
  struct {
    std::string line;
    std::string reply;
    std::vector<std::string> log;  // after "INFO: Client connected"
  } cases[] = {
      {"LOGIN alice wrong", AUTH_FAILED, {"WARN: Authentication failed for alice"}},
      {"LOGIN nobody " + PW1, AUTH_FAILED, {"WARN: Authentication failed for nobody"}},
      {"LOGIN Alice " + PW1, AUTH_FAILED, {"WARN: Authentication failed for Alice"}},
      {"login alice " + PW1, INVALID_COMMAND, {}},
      {"HELLO alice " + PW1, INVALID_COMMAND, {}},
      {"LOGIN alice", INVALID_FORMAT, {}},
      {"   ", INVALID_FORMAT, {}},
      {long_name, INVALID_FORMAT, {}},
      {long_command, INVALID_FORMAT, {}},
      {"LOGIN alice " + PW1 + "0", INVALID_FORMAT, {}},  // 65 characters
      {"REGISTER carl pw", INVALID_FORMAT, {not_digest}},
      {"REGISTER carl " + PW1.substr(1), INVALID_FORMAT, {not_digest}},
      {"REGISTER alice " + PW2, REGISTER_FAILED, {taken}},
      {"REGISTER bob " + PW2 + " and more words", REGISTERED, {"INFO: Registration of bob succeeded"}},
      {"LOGIN bob " + PW2, AUTH_OK, {"INFO: Authentication successful for bob"}},
      {"LOGIN alice " + PW1 + " trailing words", AUTH_OK, {"INFO: Authentication successful for alice"}},
  };
  // Holds the logged-in clients open until the test ends, so that no session closes while a later
  // case is being checked.
  std::vector<std::unique_ptr<TcpClient>> admitted;
  for (const auto& c : cases) {
    // Taken before connecting, so that the case's own "Client connected" falls after it.
    size_t offset = server.log().size();
    auto client = std::make_unique<TcpClient>();
    ASSERT_TRUE(client->connect(server.port())) << c.line;
    ASSERT_TRUE(client->send(c.line)) << c.line;
    // An admitted connection stays open and the session may already have sent more, so only the
    // start of the text is compared. A refused one is closed by the server, after which the whole
    // text must equal the reply.
    if (c.reply == AUTH_OK) {
      EXPECT_TRUE(client->recv_until(AUTH_OK)) << "line: " << c.line;
      EXPECT_EQ(client->received().substr(0, AUTH_OK.size()), AUTH_OK) << "line: " << c.line;
      admitted.push_back(std::move(client));
    } else {
      EXPECT_TRUE(client->wait_closed()) << "line: " << c.line;
      EXPECT_EQ(client->received(), c.reply) << "line: " << c.line;
    }
    // The log thread writes the records soon after the reply; the next case
    // starts only once they are all there.
    std::vector<std::string> expected = {"INFO: Client connected"};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (entries_since(offset) != expected && std::chrono::steady_clock::now() < deadline) {
      // With no descriptors to watch, poll is just a sleep of 5 ms between two looks at the log.
      poll(nullptr, 0, 5);
    }
    EXPECT_EQ(entries_since(offset), expected) << "line: " << c.line;
  }
}

TEST_F(AcceptorTest, PasswordIsCheckedOnAll64Characters) {
  // 63 equal characters, so that the digests ending in "1" and "2" differ in the last one alone.
  // Sent bare, the 63 characters are a wrong password at login, not a format error; with "12"
  // added they make 65, which is one.
  const std::string digest = std::string(63, 'c');
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER dana " + digest + "1"), REGISTERED);
  EXPECT_EQ(handshake_reply(server.port(), "LOGIN dana " + digest + "2"), AUTH_FAILED);
  EXPECT_EQ(handshake_reply(server.port(), "LOGIN dana " + digest), AUTH_FAILED);
  EXPECT_EQ(handshake_reply(server.port(), "LOGIN dana " + digest + "12"), INVALID_FORMAT);
  TcpClient whole;
  ASSERT_TRUE(whole.connect(server.port()));
  ASSERT_TRUE(whole.send("LOGIN dana " + digest + "1"));
  EXPECT_TRUE(whole.recv_until(AUTH_OK));
}

TEST_F(AcceptorTest, AccountsSurviveARestart) {
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER erin " + PW), REGISTERED);
  ASSERT_EQ(server.stop(), 0);
  ASSERT_TRUE(server.start()) << server.console();
  // The name must still be taken after the restart, and this attempt with another password must
  // not replace the stored one: the login below uses the first.
  EXPECT_EQ(handshake_reply(server.port(), "REGISTER erin " + PW1), REGISTER_FAILED);
  TcpClient c;
  ASSERT_TRUE(c.connect(server.port()));
  ASSERT_TRUE(c.send("LOGIN erin " + PW));
  EXPECT_TRUE(c.recv_until(AUTH_OK));
}

TEST_F(AcceptorTest, PeerThatClosesSilentlyLeavesOnlyClientConnected) {
  size_t offset = server.log().size();
  {
    // The block ends the client's life, which closes the connection before a byte was sent.
    TcpClient quiet;
    ASSERT_TRUE(quiet.connect(server.port()));
  }
  // Once the marker's connection is logged, anything logged for the first
  // peer (which closed before it) would be in the file too.
  EXPECT_EQ(handshake_reply(server.port(), "HELLO x y"), INVALID_COMMAND);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (entries_since(offset).size() < 2 && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 5);
  // One entry is the quiet peer's and one the marker's; an unknown command adds no entry of its
  // own.
  EXPECT_EQ(entries_since(offset),
            (std::vector<std::string>{"INFO: Client connected", "INFO: Client connected"}));
  EXPECT_TRUE(server.wait_console("Client connected from 127.0.0.1:"));
  EXPECT_EQ(server.log().find("127.0.0.1"), std::string::npos) << "the address goes to the console only";
}

// A silent peer must hold up nobody: logins are answered while 50 peers say
// nothing, and each silent peer is dropped without a reply after 10 s.
TEST_F(AcceptorTest, SilentPeersHoldUpNobodyAndAreDroppedAfterTenSeconds) {
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER fred " + PW), REGISTERED);
  auto silent_since = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<TcpClient>> silent;
  // The fixture does not call keep_default_limits(); under the default limits an address's silent
  // connections beyond the tenth are closed at once, and these fifty all come from one address.
  for (int i = 0; i < 50; ++i) {
    silent.push_back(std::make_unique<TcpClient>());
    ASSERT_TRUE(silent.back()->connect(server.port())) << "silent peer " << i;
  }
  TcpClient fred;
  ASSERT_TRUE(fred.connect(server.port()));
  ASSERT_TRUE(fred.send("LOGIN fred " + PW));
  // 3 s is well below the 10 s limit on silence, so the login cannot pass merely because the
  // silent peers had been dropped by then.
  EXPECT_TRUE(fred.recv_until(AUTH_OK, 3000)) << "a login waited behind silent peers";
  EXPECT_EQ(handshake_reply(server.port(), "LOGIN fred nope", 3000), AUTH_FAILED);

  for (size_t i = 0; i < silent.size(); ++i) {
    // The peers connected at nearly the same time, so the first wait takes up most of the 10 s and
    // the others return soon after it.
    ASSERT_TRUE(silent[i]->wait_closed(13000)) << "silent peer " << i << " still open";
    EXPECT_EQ(silent[i]->received(), "") << "silent peer " << i;
  }
  auto waited = std::chrono::steady_clock::now() - silent_since;
  EXPECT_GE(waited, std::chrono::milliseconds(9500)) << "silent peers were dropped too early";
}

TEST_F(AcceptorTest, BadInputNeverBreaksTheServer) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(100 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The explicit length 12 keeps the embedded NUL: 5 for LOGIN, 1 for the NUL, 5 for alice and 1
  // for the space. Without it the string would end at "LOGIN", and the next one would be empty.
  const std::string nul_line = std::string("LOGIN\0alice ", 12) + PW;
  const std::string nul_first("\0\0\0LOGIN a b", 12);
  const std::string cases[] = {
      std::string(100 * 1024, 'A'),
      "LOGIN a " + std::string(100 * 1024, 'p'),
      noise,
      nul_line,
      nul_first,
      "\xff\xfe\xfd \x01\x02 \x7f\x80",
      "\r\n\r\n",
      "REGISTER",
  };
  for (const std::string& bytes : cases) {
    TcpClient c;
    ASSERT_TRUE(c.connect(server.port()));
    c.send(bytes);  // the server may close before it has all of it
    // Only the closing is checked, since the inputs fail in different ways; what counts is that
    // none keeps its connection or stops the process.
    EXPECT_TRUE(c.wait_closed()) << "input of " << bytes.size() << " bytes starting "
                                 << ::testing::PrintToString(bytes.substr(0, 16));
  }
  TcpClient half;  // gone mid-handshake
  ASSERT_TRUE(half.connect(server.port()));
  half.send("LOGIN ali");
  half.close();

  ASSERT_TRUE(server.running());
  TcpClient gina;
  EXPECT_TRUE(register_and_login(gina, server.port(), "gina", PW));
  // A long handshake is read only up to its first 105 bytes; the rest belongs
  // to the session of the admitted user.
  TcpClient hank;
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER hank " + PW), REGISTERED);
  ASSERT_TRUE(hank.connect(server.port()));
  // "LOGIN hank ", the 64-character digest and a space make 76 bytes, so the handshake takes in 29
  // of the z's and leaves the other 102371 to the session.
  ASSERT_TRUE(hank.send("LOGIN hank " + PW + " " + std::string(100 * 1024, 'z')));
  EXPECT_TRUE(hank.recv_until(AUTH_OK));
  TcpClient after;
  EXPECT_TRUE(register_and_login(after, server.port(), "ivan", PW));
  EXPECT_TRUE(server.running());
}

TEST_F(AcceptorTest, SigtermClosesUsersAndExitsZero) {
  TcpClient alice, bob;
  ASSERT_TRUE(register_and_login(alice, server.port(), "alice", PW));
  ASSERT_TRUE(register_and_login(bob, server.port(), "bob", PW));
  // Connected but silent, so the shutdown must also close a connection that is still waiting for
  // its handshake.
  TcpClient pending;
  ASSERT_TRUE(pending.connect(server.port()));
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_TRUE(alice.wait_closed());
  EXPECT_TRUE(bob.wait_closed());
  EXPECT_TRUE(pending.wait_closed());
  EXPECT_EQ(count_of(server.log(), "INFO: Shutting down server..."), 1u) << server.log();
}

TEST_F(AcceptorTest, SigintAndSigtermTogetherShutDownOnce) {
  TcpClient alice;
  ASSERT_TRUE(register_and_login(alice, server.port(), "alice", PW));
  ASSERT_EQ(kill(server.pid(), SIGINT), 0);
  // Sent without waiting, so it can arrive while the shutdown begun by SIGINT is under way; the
  // message must still appear once in the log and once on the console.
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  // Starts as -1 so that a status that was never filled in cannot pass for a clean exit.
  int status = -1;
  ASSERT_TRUE(server.wait_exit(5000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count_of(server.log(), "Shutting down server..."), 1u);
  EXPECT_EQ(count_of(server.console(), "Shutting down server..."), 1u);
  EXPECT_TRUE(alice.wait_closed());
}

TEST(AcceptorLimits, MaxClientsBoundsAdmission) {
  ServerProcess server;
  ASSERT_TRUE(server.start("max_clients=2\n")) << server.console();
  TcpClient first, second, third;
  ASSERT_TRUE(register_and_login(first, server.port(), "one", PW));
  ASSERT_TRUE(register_and_login(second, server.port(), "two", PW));
  // Registering takes no slot, so it succeeds although both are in use.
  ASSERT_EQ(handshake_reply(server.port(), "REGISTER three " + PW), REGISTERED);
  // The slot is taken before the success reply, so a full server sends
  // nothing that reads as a login, and logs no success for the refused user.
  ASSERT_TRUE(third.connect(server.port()));
  ASSERT_TRUE(third.send("LOGIN three " + PW + "\n"));
  EXPECT_TRUE(third.wait_closed());
  EXPECT_EQ(third.received(), SERVER_FULL);
  // Waiting for three's own record first gives the search for its absent success line below a log
  // that already covers the refusal.
  EXPECT_TRUE(server.wait_log("ERROR: Server full; three is not admitted")) << server.log();
  EXPECT_TRUE(server.wait_log("INFO: Authentication successful for two")) << server.log();
  EXPECT_EQ(server.log().find("Authentication successful for three"), std::string::npos) << server.log();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHAT_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CHAT_UNDER_SANITIZER 1
#endif
#endif


TEST(AcceptorLimits, SameUserTwiceGetsTwoSlots) {
  ServerProcess server;
  ASSERT_TRUE(server.start("max_clients=2\n")) << server.console();
  TcpClient first, second;
  // Slots are counted per session, not per account: twin's two logins fill both, and a third with
  // the right password finds the server full.
  ASSERT_TRUE(register_and_login(first, server.port(), "twin", PW));
  ASSERT_TRUE(second.connect(server.port()));
  ASSERT_TRUE(second.send("LOGIN twin " + PW));
  ASSERT_TRUE(second.recv_until(AUTH_OK));
  // A third login would be refused; the second one was admitted, so its
  // connection outlives the refusal below.
  EXPECT_EQ(handshake_reply(server.port(), "LOGIN twin " + PW), SERVER_FULL);
  EXPECT_EQ(second.received().find(SERVER_FULL), std::string::npos);
}

// Names in the admins setting are administrators from admission on: with room
// creation off only they can open a new room.
TEST(AcceptorLimits, AdminsMayCreateRoomsWhenCreationIsOff) {
  ServerProcess server;
  ASSERT_TRUE(server.start("allow_room_creation=0\nadmins=chief\n")) << server.console();
  TcpClient root, user;
  ASSERT_TRUE(register_and_login(root, server.port(), "chief", PW));
  ASSERT_TRUE(register_and_login(user, server.port(), "user", PW));
  ASSERT_TRUE(user.send("/join elsewhere"));
  EXPECT_TRUE(user.recv_until("Could not join room. It might be private or full.\n"));
  // A room name that nobody has used yet, so that this join has to create the room.
  ASSERT_TRUE(root.send("/join staff"));
  EXPECT_TRUE(root.recv_until("You joined room: staff\n"));
}

}  // namespace
