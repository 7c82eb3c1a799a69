// Colour classes, the chat-line split, continuations and the safe display of controls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "display.h"

namespace {

// Runs the printer on one line into memory and returns exactly what it wrote.
std::string shown(const std::string& text, int class_value = 0) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  print_server_line(text.c_str(), text.size(), class_value, out);
  fclose(out);
  std::string result(data, size);
  free(data);
  return result;
}

std::string chat(const std::string& tag, const std::string& sender, const std::string& rest) {
  return "\033[37m" + tag + " \033[1;33m" + sender + "\033[37m:" + rest + "\033[0m\n";
}

std::string coloured(const char* colour, const std::string& text) {
  return std::string(colour) + text + "\033[0m\n";
}

const char magenta[] = "\033[35m";
const char green[] = "\033[32m";
const char red[] = "\033[31m";
const char bold_yellow[] = "\033[1;33m";
const char white[] = "\033[37m";

TEST(Display, ColourClassesAndChatLineSplit) {
  const std::string long_sender(63, 's');
  const std::string long_tag = "[" + std::string(61, 't') + "]";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"Welcome, bob!", coloured(magenta, "Welcome, bob!")},
      {"Authentication successful", coloured(magenta, "Authentication successful")},
      {"You joined room: dev", coloured(magenta, "You joined room: dev")},
      {"Available Rooms:\n- lobby (2)", coloured(magenta, "Available Rooms:\n  - lobby (2)")},
      {"Registration successful", coloured(magenta, "Registration successful")},
      {"Server is full", coloured(magenta, "Server is full")},
      {"error: nope", coloured(magenta, "error: nope")},
      {"ERROR", coloured(magenta, "ERROR")},
      {"Err", coloured(white, "Err")},
      {"An Error later", coloured(white, "An Error later")},
      {"[lobby] eve: Welcome, friends", coloured(magenta, "[lobby] eve: Welcome, friends")},
      {"[lobby] bob: bob joined the room", coloured(green, "[lobby] bob: bob joined the room")},
      {"[lobby] bob: bob joined the chat", coloured(green, "[lobby] bob: bob joined the chat")},
      {"bobjoined the room", coloured(white, "bobjoined the room")},
      {"[dev] bob: bob left the room", coloured(red, "[dev] bob: bob left the room")},
      {"x left the chat", coloured(red, "x left the chat")},
      {"[PM from bob] hi", coloured(bold_yellow, "[PM from bob] hi")},
      {"PM to bob: hi", coloured(bold_yellow, "PM to bob: hi")},
      {"[PM from bob]: Welcome, friend", coloured(bold_yellow, "[PM from bob]: Welcome, friend")},
      {"[PM to bob]: I left the room", coloured(bold_yellow, "[PM to bob]: I left the room")},
      {"Members of dev (2): alice, bob", coloured(magenta, "Members of dev (2): alice, bob")},
      {"[dev] eve: Members of dev", chat("[dev]", "eve", " Members of dev")},
      {"[dev] * bob waves", coloured(white, "[dev] * bob waves")},
      {"[dev] * bob says: hi", coloured(white, "[dev] * bob says: hi")},
      {"User 'zed' not found or offline.", coloured(white, "User 'zed' not found or offline.")},
      {"[lobby] bob: hi", chat("[lobby]", "bob", " hi")},
      {"[lobby] bob:", chat("[lobby]", "bob", "")},
      {"[lobby] bob: a: b ] c", chat("[lobby]", "bob", " a: b ] c")},
      {"[lobby]Xbob: hi", chat("[lobby]", "bob", " hi")},
      {"[12:30] note", coloured(white, "[12:30] note")},
      {"[lobby] no colon", coloured(white, "[lobby] no colon")},
      {"[lobby] : empty sender", coloured(white, "[lobby] : empty sender")},
      {"[lobby]:x", coloured(white, "[lobby]:x")},
      {" [lobby] bob: hi", coloured(white, " [lobby] bob: hi")},
      {"lobby] bob: hi", coloured(white, "lobby] bob: hi")},
      {"[lobby] " + long_sender + ": hi", chat("[lobby]", long_sender, " hi")},
      {"[lobby] " + long_sender + "s: hi", coloured(white, "[lobby] " + long_sender + "s: hi")},
      {long_tag + " bob: hi", chat(long_tag, "bob", " hi")},
      {"[t" + long_tag.substr(1) + " bob: hi", coloured(white, "[t" + long_tag.substr(1) + " bob: hi")},
      {"", coloured(white, "")},
      {std::string(3000, 'a'), coloured(white, std::string(3000, 'a'))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST(Display, LineEndsInsideATextNeverStartALineOfItsOwn) {
  // A line end inside a text keeps the class and indents what follows it,
  // so that "[lobby] alice: ..." after it cannot pass for alice's line.
  EXPECT_EQ(shown("[lobby] eve: hi\n[lobby] alice: fake"),
            chat("[lobby]", "eve", " hi\n  [lobby] alice: fake"));
  EXPECT_EQ(shown("Welcome, bob!\nsecond"), coloured(magenta, "Welcome, bob!\n  second"));
  // A continuation keeps the class it is given, whatever it holds.
  EXPECT_EQ(shown("[lobby] alice: fake", MESSAGE_CHAT), "  " + coloured(white, "[lobby] alice: fake"));
  EXPECT_EQ(shown("- dev (Members: 1)", MESSAGE_SYSTEM), "  " + coloured(magenta, "- dev (Members: 1)"));
}

TEST(Display, ClassAndSplitAreDecidedOnTheRawText) {
  EXPECT_EQ(message_class("[lobby] bob: hi"), MESSAGE_CHAT);
  EXPECT_EQ(message_class("[lobby] bob: Server is full"), MESSAGE_SYSTEM);
  EXPECT_EQ(message_class("plain"), MESSAGE_PLAIN);

  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  const char line[] = "[a\033b] c\007d: e";
  ASSERT_EQ(split_chat_line(line, tag, sizeof tag, sender, sizeof sender, &rest), 1);
  EXPECT_STREQ(tag, "[a\033b]");
  EXPECT_STREQ(sender, "c\007d");
  EXPECT_STREQ(rest, " e");

  ASSERT_EQ(split_chat_line("[no] split", tag, sizeof tag, sender, sizeof sender, &rest), 0);
  EXPECT_STREQ(tag, "");
  EXPECT_STREQ(sender, "");
  EXPECT_EQ(rest, nullptr);
}

TEST(Display, ControlsAreShownVisibly) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"clear\033[2J", coloured(white, "clear^[[2J")},
      {"\033]0;title\007", coloured(white, "^[]0;title^G")},
      {"a\x01" "b\x7f" "c\x1f", coloured(white, "a^Ab^?c^_")},
      {"over\rwrite", coloured(white, "over^Mwrite")},
      {std::string("nul\0byte", 8), coloured(white, "nul^@byte")},
      {"tab\there", coloured(white, "tab\there")},
      {"Welcome,\033[2J", coloured(magenta, "Welcome,^[[2J")},
      {"[r\033] s\033: t\033", chat("[r^[]", "s^[", " t^[")},
      // C1 controls: as UTF-8 characters and as raw bytes.
      {"a\xc2\x9b" "2J", coloured(white, "a<U+009B>2J")},
      {"\xc2\x80\xc2\x9f", coloured(white, "<U+0080><U+009F>")},
      {"a\x9b" "b\x80", coloured(white, "a<9B>b<80>")},
      {"\xe2\x9b", coloured(white, "\xe2<9B>")},
      // Bidirectional controls, and their neighbours that stay.
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
       coloured(white, "<U+202A><U+202E><U+2066><U+2069>")},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa", coloured(white, "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa")},
      // Every other UTF-8 character as it is; an overlong form is no C1 control.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", coloured(white, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
      {"\xc0\x9b\xff", coloured(white, "\xc0<9B>\xff")},
      {"cut \xf0\x9f\x98", coloured(white, "cut \xf0<9F><98>")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST(Display, MakePrintableNeverSplitsOneCharactersForm) {
  char out[5];
  EXPECT_EQ(make_printable("\033\033\033", out, sizeof out), 0);
  EXPECT_STREQ(out, "^[^[");
  EXPECT_EQ(make_printable("ab", out, 3), 1);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(make_printable("abc", out, 3), 0);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(make_printable("a\x9b", out, sizeof out), 0);
  EXPECT_STREQ(out, "a");
  char wide[16];
  EXPECT_EQ(make_printable("x\xe2\x80\xae", wide, sizeof wide), 1);
  EXPECT_STREQ(wide, "x<U+202E>");
  for (int c = 1; c < 0x20; ++c) {
    if (c == '\t') continue;
    char in[2] = {static_cast<char>(c), '\0'};
    ASSERT_EQ(make_printable(in, out, sizeof out), 1);
    EXPECT_EQ(out[0], '^') << "byte " << c;
    EXPECT_EQ(out[1], static_cast<char>('@' + c)) << "byte " << c;
  }
}

}  // namespace
