// Tables for the user-name and password rules and known SHA-256 digests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dialogue/credentials.h"

namespace {

// 1 in expected means that the rule accepts the input, 0 that it refuses it.
struct rule_case {
  std::string input;
  int expected;
};

TEST(Credentials, UsernameRule) {
  // The limits are tested from both sides: 2 characters are refused and 3 accepted, 31 accepted
  // and 32 refused. The UTF-8 letter in the middle of a name is refused like a space.
  const rule_case cases[] = {
      {"abc", 1},
      {"ab", 0},
      {"", 0},
      {std::string(31, 'a'), 1},
      {std::string(32, 'a'), 0},
      {"___", 1},
      {"12345", 1},
      {"Alice_99", 1},
      {"al ice", 0},
      {"al-ice", 0},
      {"al.ice", 0},
      {"al\tice", 0},
      {"j\xc3\xbcrgen", 0},
      {"alice\xff", 0},
  };
  for (const rule_case& c : cases) {
    EXPECT_EQ(validate_username(c.input.c_str()), c.expected) << "name: \"" << c.input << "\"";
  }
  EXPECT_EQ(validate_username(nullptr), 0);
}

TEST(Credentials, PasswordRule) {
  // Seven bytes are refused and 8 accepted; 2 + 61 = 63 are accepted and 64 refused. The accented
  // capital does not count as an upper-case letter: that password fails until it also has an F.
  // Its literal is split because "\x89b" would read as one longer hex escape.
  const rule_case cases[] = {
      {"Abcdefg1", 1},
      {"Abcdef1", 0},
      {"", 0},
      {"A1" + std::string(61, 'b'), 1},
      {"A1" + std::string(62, 'b'), 0},
      {"abcdefg12345", 0},
      {"ABCDEFG12345", 0},
      {"Abcdefghijkl", 0},
      {"Ab1 !?-.,;", 1},
      {"\xc3\x89" "bcdefg1", 0},
      {"\xc3\x89" "bcdeFg1", 1},
  };
  for (const rule_case& c : cases) {
    EXPECT_EQ(validate_password(c.input.c_str()), c.expected) << "password: \"" << c.input << "\"";
  }
  EXPECT_EQ(validate_password(nullptr), 0);
}

TEST(Credentials, DigestMatchesKnownVectors) {
  const struct {
    const char* password;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
  };
  for (const auto& c : cases) {
    char out[digest_text_size];
    // Filled with 'x' so that a missing terminator would show in the comparison.
    memset(out, 'x', sizeof out);
    hash_password(c.password, out, sizeof out);
    EXPECT_STREQ(out, c.digest) << "password: \"" << c.password << "\"";
  }
}

TEST(Credentials, DigestNeverOverrunsASmallField) {
  // The field is 16 bytes and the 4 behind it are a guard. A digest that does not fit gives an
  // empty string, not a shortened digest.
  char out[16 + 4];
  memset(out, 'x', sizeof out);
  hash_password("abc", out, 16);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(std::string(out + 16, 4), "xxxx");
}

}  // namespace
