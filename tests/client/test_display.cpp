// Colour classes, the chat-line split, the repeat filter and the safe display of control bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "display.h"

namespace {

// Runs the printer into memory and returns exactly what it wrote.
std::string shown(const std::string& text, time_t now) {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&data, &size);
  print_colored_message_at(text.c_str(), now, out);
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

class Display : public ::testing::Test {
 protected:
  void SetUp() override { repeat_filter_reset(); }
};

TEST_F(Display, ColourClassesAndChatLineSplit) {
  const std::string long_sender(63, 's');
  const std::string long_tag = "[" + std::string(61, 't') + "]";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"Welcome, bob!", coloured(magenta, "Welcome, bob!")},
      {"Authentication successful", coloured(magenta, "Authentication successful")},
      {"You joined room: dev", coloured(magenta, "You joined room: dev")},
      {"Available Rooms:\n  lobby (2)", coloured(magenta, "Available Rooms:\n  lobby (2)")},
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
      {"text\r\n\r\n", coloured(white, "text")},
      {"in\nside\r\n", coloured(white, "in\nside")},
      {"", coloured(white, "")},
  };
  for (const auto& c : cases) {
    repeat_filter_reset();
    EXPECT_EQ(shown(c.input, 100), c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST_F(Display, ClassAndSplitAreDecidedOnTheRawText) {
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

TEST_F(Display, ControlBytesAreShownVisibly) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"clear\033[2J", coloured(white, "clear^[[2J")},
      {"\033]0;title\007", coloured(white, "^[]0;title^G")},
      {"a\x01" "b\x7f" "c\x1f", coloured(white, "a^Ab^?c^_")},
      {"over\rwrite", coloured(white, "over^Mwrite")},
      {"tab\there\nnext", coloured(white, "tab\there\nnext")},
      {"caf\xc3\xa9", coloured(white, "caf\xc3\xa9")},
      {"Welcome,\033[2J", coloured(magenta, "Welcome,^[[2J")},
      {"[r\033] s\033: t\033", chat("[r^[]", "s^[", " t^[")},
  };
  for (const auto& c : cases) {
    repeat_filter_reset();
    EXPECT_EQ(shown(c.input, 100), c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST_F(Display, LongTextsAreCutToOneReceiveAndNeverOverflow) {
  EXPECT_EQ(shown(std::string(3000, 'a'), 100), coloured(white, std::string(1023, 'a')));
  repeat_filter_reset();
  EXPECT_EQ(shown(std::string(1023, '\033'), 100), coloured(white, [] {
              std::string s;
              for (int i = 0; i < 1023; ++i) s += "^[";
              return s;
            }()));
}

TEST_F(Display, MakePrintableNeverSplitsACaretPair) {
  char out[5];
  EXPECT_EQ(make_printable("\033\033\033", out, sizeof out), 0);
  EXPECT_STREQ(out, "^[^[");
  EXPECT_EQ(make_printable("ab", out, 3), 1);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(make_printable("abc", out, 3), 0);
  EXPECT_STREQ(out, "ab");
  for (int c = 1; c < 0x20; ++c) {
    if (c == '\n' || c == '\t') continue;
    char in[2] = {static_cast<char>(c), '\0'};
    ASSERT_EQ(make_printable(in, out, sizeof out), 1);
    EXPECT_EQ(out[0], '^') << "byte " << c;
    EXPECT_EQ(out[1], static_cast<char>('@' + c)) << "byte " << c;
  }
}

TEST_F(Display, RepeatFilterDropsIdenticalTextForTwoSeconds) {
  const std::string once = coloured(white, "same");
  // A text arriving every second is shown every third second.
  const struct {
    time_t at;
    bool shown;
  } steps[] = {{0, true},  {1, false}, {2, false}, {3, true},
               {4, false}, {5, false}, {6, true},  {9, true}};
  for (const auto& step : steps) {
    EXPECT_EQ(shown("same", step.at), step.shown ? once : "") << "at second " << step.at;
  }
}

TEST_F(Display, RepeatFilterRemembersOnlyTheLastText) {
  EXPECT_EQ(shown("A", 0), coloured(white, "A"));
  EXPECT_EQ(shown("B", 0), coloured(white, "B"));
  EXPECT_EQ(shown("A", 0), coloured(white, "A"));
  EXPECT_EQ(shown("A\r\n", 1), "") << "line ends do not make a new text";
  EXPECT_EQ(shown("A", 3), coloured(white, "A"));
}

TEST_F(Display, EmptyTextIsShownAndEmptiesTheFilter) {
  EXPECT_EQ(shown("A", 0), coloured(white, "A"));
  EXPECT_EQ(shown("\r\n", 0), coloured(white, ""));
  EXPECT_EQ(shown("", 0), coloured(white, ""));
  EXPECT_EQ(shown("A", 0), coloured(white, "A"));
}

}  // namespace
