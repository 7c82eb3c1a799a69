// Unit tables of the name rules: user names, look-alikes, reserved names,
// password digests and room names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/names.h"

namespace {

// Runs the name and password predicates over lists of accepted and refused words, and compares
// user names by their skeleton, the reduced form in which look-alikes become equal. The
// reserved-name check is expected to match by the same likeness. The functions get all their input
// as arguments, so the tests share no state and can run in any order.
TEST(UserNames, LettersDigitsAndUnderscoresFromThreeTo31) {
  const std::vector<std::string> good = {"abc", "___", "007", "Mixed_Case_9", std::string(31, 'n')};
  // The explicit length 5 keeps the NUL and the x behind it in the string; without it the word
  // would be "nul", a valid name. The accented letter is refused because user names are ASCII
  // only, unlike room names.
  const std::vector<std::string> bad = {"",      "ab",        "alice:",          "a b",
                                        "caf\xc3\xa9", "esc\033[", std::string(32, 'n'), std::string("nul\0x", 5),
                                        "dash-name", "dot.name"};
  for (const std::string& name : good) EXPECT_TRUE(user_name_is_valid(name)) << name;
  for (const std::string& name : bad) EXPECT_FALSE(user_name_is_valid(name)) << name;
}

TEST(UserNames, LookAlikesShareASkeleton) {
  // Case is dropped and i, l and 1 fall together: "aIice" and "al1ce" both become "allce".
  const std::vector<std::string> like_alice = {"alice", "Alice", "ALICE", "aIice", "al1ce", "ALlCE", "a1ice", "aiice"};
  for (const std::string& name : like_alice) EXPECT_EQ(user_name_skeleton(name), "allce") << name;
  const struct {
    const char* a;
    const char* b;
    bool alike;
  } pairs[] = {
      {"b0b", "bOb", true},      {"bob", "BOB", true},     {"l00l", "IOo1", true},
      {"bob", "bib", false},     {"alice", "alise", false}, {"user_1", "user1", false},
      {"room5", "rooms", false}, {"load10", "load1", false},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(user_name_skeleton(p.a) == user_name_skeleton(p.b), p.alike) << p.a << " / " << p.b;
  }
}

TEST(UserNames, ReservedNamesAreComparedTheSameWay) {
  const std::vector<std::string>& defaults = default_reserved_names();
  for (const char* name : {"admin", "ADMIN", "adm1n", "Administrator", "root", "r00t", "server", "system",
                           "moderator", "lobby", "L0BBY"})
    EXPECT_TRUE(user_name_is_reserved(name, defaults)) << name;
  // The whole name is compared, so one that merely begins with a reserved word stays free.
  for (const char* name : {"admins", "alice", "rooted", "lobbyist"}) EXPECT_FALSE(user_name_is_reserved(name, defaults)) << name;
  const std::vector<std::string> own = {"Operator"};
  // The listed name is reduced as well: "Operator" and "0perat0r" meet although they differ in
  // case and digits.
  EXPECT_TRUE(user_name_is_reserved("0perat0r", own));
  EXPECT_FALSE(user_name_is_reserved("admin", own)) << "a list replaces the defaults";
  EXPECT_FALSE(user_name_is_reserved("admin", {}));
}

TEST(Passwords, ADigestIsExactly64HexadecimalDigits) {
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  EXPECT_TRUE(password_is_digest(digest));
  EXPECT_TRUE(password_is_digest(std::string(64, 'F')));
  // One digit short, one too many, and 64 characters whose last is no hexadecimal digit.
  for (const std::string& word : {digest.substr(0, 63), digest + "0", std::string("x"), std::string(),
                                  digest.substr(0, 63) + "g", digest.substr(0, 63) + " "})
    EXPECT_FALSE(password_is_digest(word)) << word;
}

TEST(RoomNames, OneTo31CodePointsWithoutControlsBlanksOrInvisibles) {
  const std::vector<std::string> good = {
      "a", "lobby", "den-2.0_x", std::string(31, 'r'), "caf\xc3\xa9",
      // 31 code points of two bytes each: longer than 31 bytes, still good.
      [] { std::string s; for (int i = 0; i < 31; ++i) s += "\xd0\xb4"; return s; }(),
      "\xf0\x9f\x98\x80room", "#[]{}/:"};
  // A hexadecimal escape takes in every hexadecimal digit that follows it, so the letter after one
  // must not be a to f: "\x83space" ends the escape at the s.
  const std::vector<std::string> bad = {
      "", std::string(32, 'r'),
      [] { std::string s; for (int i = 0; i < 32; ++i) s += "\xd0\xb4"; return s; }(),
      "two words", "tab\there", "esc\033[31m", "del\x7f", std::string("nul\0x", 5),
      "c1\xc2\x9b", "nbsp\xc2\xa0", "em\xe2\x80\x83space", "ideo\xe3\x80\x80",
      "zw\xe2\x80\x8bsp", "lrm\xe2\x80\x8e", "rlm\xe2\x80\x8f", "ls\xe2\x80\xa8", "ps\xe2\x80\xa9",
      "rlo\xe2\x80\xae", "wj\xe2\x81\xa0", "inv\xe2\x81\xa4", "lri\xe2\x81\xa6", "pdi\xe2\x81\xa9",
      "alm\xd8\x9c", "bom\xef\xbb\xbf",
      // Not UTF-8: a stray continuation, a cut sequence, an overlong "/", a surrogate.
      "\x80x", "cut\xe2\x80", "\xc0\xaf", "\xed\xa0\x80"};
  for (const std::string& name : good) EXPECT_TRUE(room_name_is_valid(name)) << name;
  for (const std::string& name : bad) EXPECT_FALSE(room_name_is_valid(name)) << name;
  // Just around the invisible ranges.
  EXPECT_TRUE(room_name_is_valid("\xe2\x80\x90"));   // U+2010, a hyphen
  // Its neighbours U+2064 and U+2066 are both refused above, so the two ranges must not be merged
  // into one.
  EXPECT_TRUE(room_name_is_valid("\xe2\x81\xa5x"));  // U+2065, unassigned and not on the list
}

}  // namespace
