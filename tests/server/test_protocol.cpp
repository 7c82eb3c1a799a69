// Unit tables for the handshake scan and the bounded copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/protocol.h"
#include "server.h"

namespace {

// Checks how a handshake line is split into command, user name and password, how the command word
// is then classified, and how safe_strcpy cuts and pads. A line goes through parse_handshake,
// which returns 1 and fills a handshake or returns 0 on a format error; handshake_command_of then
// reads the filled struct, so it may follow only a successful parse.
struct good_line {
  const char* line;
  const char* command;
  const char* username;
  const char* password;
};

// The words sit at the limits or one past them: 31 characters for a name, 64 for a password, 9 for
// a command. Each is built from those above it, so their order has to stay.
const std::string name31(31, 'u');
const std::string digest63(63, 'a');
const std::string digest64 = digest63 + "f";
const std::string word65 = digest64 + "0";
const std::string cmd9 = "ABCDEFGHI";

TEST(ParseHandshake, GoodLines) {
  // The table keeps only c_str() pointers, so these strings need names and must outlive it; a
  // temporary would leave the pointers dangling.
  const std::string long_name_line = "LOGIN " + name31 + " x";
  const std::string digest_line = "LOGIN bob " + digest64;
  const std::string long_cmd_line = cmd9 + " bob pw";
  // Any run of white space separates words, and whatever follows the third is ignored. Lower-case
  // "login" parses too, since the command is judged later.
  const good_line cases[] = {
      {"LOGIN alice secret", "LOGIN", "alice", "secret"},
      {"REGISTER bob pw", "REGISTER", "bob", "pw"},
      {"  LOGIN\talice \t secret  ", "LOGIN", "alice", "secret"},
      {"LOGIN alice secret extra words here", "LOGIN", "alice", "secret"},
      {"LOGIN\nalice\r\nsecret\v\f", "LOGIN", "alice", "secret"},
      {"login a b", "login", "a", "b"},
      {"LOGIN /x \x80\xff", "LOGIN", "/x", "\x80\xff"},
      {long_name_line.c_str(), "LOGIN", name31.c_str(), "x"},
      {digest_line.c_str(), "LOGIN", "bob", digest64.c_str()},  // the whole digest
      {long_cmd_line.c_str(), cmd9.c_str(), "bob", "pw"},
  };
  for (const good_line& c : cases) {
    handshake h;
    // ASSERT stops here on a refused line, because h starts uninitialised and its fields may hold
    // anything.
    ASSERT_EQ(parse_handshake(c.line, &h), 1) << "line: [" << c.line << "]";
    EXPECT_STREQ(h.command, c.command) << "line: [" << c.line << "]";
    EXPECT_STREQ(h.username, c.username) << "line: [" << c.line << "]";
    EXPECT_STREQ(h.password, c.password) << "line: [" << c.line << "]";
  }
}

TEST(ParseHandshake, FormatErrors) {
  const std::string long_user = "LOGIN " + name31 + "v secret";
  const std::string long_command = cmd9 + "J bob pw";
  const std::string long_password = "LOGIN bob " + word65;
  const char* cases[] = {
      "",
      "   \t ",
      "LOGIN",
      "LOGIN alice",
      "LOGIN alice   ",
      "LOGIN\talice\t",
      long_user.c_str(),     // a 32-character name is refused, not cut
      long_command.c_str(),  // a 10-character command is refused, not spilled
      long_password.c_str(), // a 65-character password word is refused, not cut
  };
  for (const char* line : cases) {
    handshake h;
    EXPECT_EQ(parse_handshake(line, &h), 0) << "line: [" << line << "]";
  }
}

TEST(ParseHandshake, TextEndsAtTheFirstNul) {
  // The array does hold "secret", but behind the NUL, so the parser sees two words and refuses the
  // line.
  const char line[] = "LOGIN alice\0secret";
  handshake h;
  EXPECT_EQ(parse_handshake(line, &h), 0);
}

TEST(ParseHandshake, CommandIsComparedExactly) {
  struct {
    const char* command;
    handshake_command expected;
  } cases[] = {
      {"LOGIN", HANDSHAKE_LOGIN},       {"REGISTER", HANDSHAKE_REGISTER},
      {"login", HANDSHAKE_OTHER},       {"Register", HANDSHAKE_OTHER},
      {"LOGINX", HANDSHAKE_OTHER},      {"LOGI", HANDSHAKE_OTHER},
      {"REGISTERS", HANDSHAKE_OTHER},
  };
  for (const auto& c : cases) {
    handshake h;
    // "REGISTERS" has exactly nine letters, the longest command that parses, so it reaches the
    // comparison and is refused there.
    std::string line = std::string(c.command) + " user pass";
    ASSERT_EQ(parse_handshake(line.c_str(), &h), 1) << line;
    EXPECT_EQ(handshake_command_of(&h), c.expected) << "command: " << c.command;
  }
}

TEST(SafeStrcpy, CopiesCutsAndTerminates) {
  struct {
    const char* src;
    size_t size;
    const char* expected;
  } cases[] = {
      {"abc", 8, "abc"}, {"abcdefgh", 8, "abcdefg"}, {"abcdefg", 8, "abcdefg"},
      {"", 8, ""},       {"abc", 1, ""},             {"abc", 2, "a"},
  };
  for (const auto& c : cases) {
    char dst[16];
    // The filler makes both errors visible: a byte below size that was not cleared, and a write at
    // dst[size]. Sizes in the table therefore have to stay below 16.
    memset(dst, 'Z', sizeof dst);
    // The size includes the terminator: 8 leaves room for seven characters, and 1 for none.
    safe_strcpy(dst, c.src, c.size);
    EXPECT_STREQ(dst, c.expected) << "src: " << c.src << " size: " << c.size;
    for (size_t i = strlen(c.expected); i < c.size; ++i) {
      EXPECT_EQ(dst[i], '\0') << "byte " << i << " not cleared; src: " << c.src << " size: " << c.size;
    }
    EXPECT_EQ(dst[c.size], 'Z') << "wrote past size; src: " << c.src << " size: " << c.size;
  }
}

TEST(SafeStrcpy, IgnoresNullAndZeroSize) {
  char dst[4] = {'x', 'y', 'z', '\0'};
  // Each of the three calls has to be a no-op; a zero size leaves no room even for the terminator.
  safe_strcpy(dst, "abc", 0);
  safe_strcpy(dst, nullptr, sizeof dst);
  safe_strcpy(nullptr, "abc", sizeof dst);
  EXPECT_STREQ(dst, "xyz");
}

}  // namespace
