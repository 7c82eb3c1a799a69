// Colour classes, the chat-line split, continuations and the safe display of controls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "screen/display.h"

namespace {

// Runs the printer on one line into memory and returns exactly what it wrote.
std::string shown(const std::string& text, int class_value = 0, bool continuation = false,
                  bool reverse = false) {
  char* data = nullptr;
  size_t size = 0;
  // The stream allocates the buffer itself. The pointer and the size are final only after
  // fclose(), and the buffer must then be released with free().
  FILE* out = open_memstream(&data, &size);
  line_look look;
  look.class_value = class_value;
  look.continuation = continuation;
  look.reverse = reverse;
  // The length is passed along with the pointer, so a NUL byte inside the text reaches the printer
  // instead of ending the line.
  print_server_line(text.c_str(), text.size(), look, out);
  fclose(out);
  std::string result(data, size);
  free(data);
  return result;
}

// What a chat line looks like when printed: only the sender is coloured, and the colon already has
// the terminal's own colour. The rest brings its own leading space, as in chat("[lobby]", "bob", "
// hi").
std::string chat(const std::string& tag, const std::string& sender, const std::string& rest) {
  return tag + " \033[1;33m" + sender + "\033[0m:" + rest + "\n";
}

// Differs from chat() in the star before the sender and in having no colon after it.
std::string action(const std::string& tag, const std::string& sender, const std::string& rest) {
  return tag + " * \033[1;33m" + sender + "\033[0m" + rest + "\n";
}

// The reset stands before the line end, so the colour does not run into the next line.
std::string coloured(const char* colour, const std::string& text) {
  return std::string(colour) + text + "\033[0m\n";
}

// A line in the terminal's own colour.
std::string plain(const std::string& text) { return text + "\n"; }

const char magenta[] = "\033[35m";
const char green[] = "\033[32m";
const char red[] = "\033[31m";
const char bold_yellow[] = "\033[1;33m";
const char dim[] = "\033[2m";

TEST(Display, ClassesComeFromTheStructureNeverFromWordsInAText) {
  // The longest sender that is still split off. With one more 's' the table expects the whole line
  // as plain text.
  const std::string long_sender(63, 's');
  // The brackets count towards the length. Further down, "[t" plus the 62 characters after this
  // tag's first one makes 64, and that line is no longer a chat line.
  std::string long_tag(63, 't');  // "[ttt...t]", 63 characters
  long_tag.front() = '[';
  long_tag.back() = ']';
  // The expected text is built by the helpers above. The first colon after the tag ends the
  // sender, so "[lobby] bob: a: b ] c" keeps the later colon and bracket in its text. The star
  // form goes before the colon form: "[dev] * bob says: hi" is an action by bob, not a chat line
  // from "* bob says".
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      // The server's own texts.
      {"Welcome, bob! You are in room lobby", coloured(magenta, "Welcome, bob! You are in room lobby")},
      {"Authentication successful", coloured(magenta, "Authentication successful")},
      {"You joined room: dev", coloured(magenta, "You joined room: dev")},
      {"Available Rooms:", coloured(magenta, "Available Rooms:")},
      {"Members of dev (2): alice, bob", coloured(magenta, "Members of dev (2): alice, bob")},
      {"Server is full", coloured(magenta, "Server is full")},
      {"Server is shutting down", coloured(magenta, "Server is shutting down")},
      {"Usage: /msg <name> <text>", coloured(magenta, "Usage: /msg <name> <text>")},
      {"Unknown command: /x. Commands: ...", coloured(magenta, "Unknown command: /x. Commands: ...")},
      {"User 'zed' not found or offline.", coloured(magenta, "User 'zed' not found or offline.")},
      {"Rate limit exceeded. Please wait.", coloured(magenta, "Rate limit exceeded. Please wait.")},
      {"*** alice is now known as al", coloured(magenta, "*** alice is now known as al")},
      {"History of dev:", coloured(dim, "History of dev:")},
      {"error: nope", plain("error: nope")},
      {"An Error later", plain("An Error later")},
      // Presence only when the whole text is the sender's own arrival or leave.
      {"[lobby] bob: bob joined the room", coloured(green, "[lobby] bob: bob joined the room")},
      {"[lobby] bob: bob joined the chat", coloured(green, "[lobby] bob: bob joined the chat")},
      {"[dev] bob: bob left the room", coloured(red, "[dev] bob: bob left the room")},
      {"[dev] bob: bob left the chat", coloured(red, "[dev] bob: bob left the chat")},
      {"[lobby] carol: I joined the chat late", chat("[lobby]", "carol", " I joined the chat late")},
      {"[lobby] carol: carol left the room for a sec", chat("[lobby]", "carol", " carol left the room for a sec")},
      {"[lobby] carol: bob left the room", chat("[lobby]", "carol", " bob left the room")},
      {"[lobby] carol: Welcome, carol! nothing much", chat("[lobby]", "carol", " Welcome, carol! nothing much")},
      {"[lobby] carol: I got a PM from carol", chat("[lobby]", "carol", " I got a PM from carol")},
      {"[lobby] eve: Server is full", chat("[lobby]", "eve", " Server is full")},
      {"x left the chat", plain("x left the chat")},
      // Private messages only by their start.
      {"[PM from bob]: hi", coloured(bold_yellow, "[PM from bob]: hi")},
      {"[PM to bob]: I left the room", coloured(bold_yellow, "[PM to bob]: I left the room")},
      {"PM to bob: hi", plain("PM to bob: hi")},
      // Actions, with the sender highlighted.
      {"[dev] * bob waves", action("[dev]", "bob", " waves")},
      {"[dev] * bob says: hi", action("[dev]", "bob", " says: hi")},
      {"[dev] * bob", action("[dev]", "bob", "")},
      {"[dev] *bob waves", plain("[dev] *bob waves")},
      // Chat lines.
      {"[lobby] bob: hi", chat("[lobby]", "bob", " hi")},
      {"[lobby] bob:", chat("[lobby]", "bob", "")},
      {"[lobby] bob: a: b ] c", chat("[lobby]", "bob", " a: b ] c")},
      {"[lobby]Xbob: hi", plain("[lobby]Xbob: hi")},
      {"[12:30] note", plain("[12:30] note")},
      {"[lobby] no colon", plain("[lobby] no colon")},
      {"[lobby] : empty sender", plain("[lobby] : empty sender")},
      {"[lobby]:x", plain("[lobby]:x")},
      {" [lobby] bob: hi", plain(" [lobby] bob: hi")},
      {"[lobby] " + long_sender + ": hi", chat("[lobby]", long_sender, " hi")},
      {"[lobby] " + long_sender + "s: hi", plain("[lobby] " + long_sender + "s: hi")},
      {long_tag + " bob: hi", chat(long_tag, "bob", " hi")},
      {"[t" + long_tag.substr(1) + " bob: hi", plain("[t" + long_tag.substr(1) + " bob: hi")},
      {"", plain("")},
      {std::string(3000, 'a'), plain(std::string(3000, 'a'))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
  // "Welcome, " is a notice only before the first chat line.
  EXPECT_EQ(message_class("Welcome, all", true), MESSAGE_SYSTEM);
  EXPECT_EQ(message_class("Welcome, all", false), MESSAGE_PLAIN);
}

TEST(Display, MentionsAndColourOff) {
  // A name counts only as a whole word and in either case. In " alice_12 here" the 2 continues the
  // word, and in " xalice_1" the x does, so neither is a mention; the start and the end of the
  // text count as word limits.
  const struct {
    const char* text;
    const char* name;
    bool named;
  } mentions[] = {
      {" hi alice_1, look", "alice_1", true},  {" ALICE_1?", "alice_1", true},
      {" alice_12 here", "alice_1", false},    {" xalice_1", "alice_1", false},
      {"alice_1", "alice_1", true},            {" ali", "alice_1", false},
  };
  for (const auto& m : mentions) {
    EXPECT_EQ(names_user(m.text, m.name), m.named) << m.text;
  }
  // Reverse video has to be asked for again after the sender: a bare reset would end it there, so
  // "0;7" drops the bold yellow and keeps the reverse for the rest of the line.
  EXPECT_EQ(shown("[lobby] bob: hi alice", 0, false, true),
            "\033[7m[lobby] \033[1;33;7mbob\033[0;7m: hi alice\033[0m\n");
  // The setting lasts beyond the call and holds for every later line. It is switched on again at
  // the end of the test; otherwise tests that run after this one in the same process would find no
  // colour codes.
  display_set_colour(false);
  EXPECT_EQ(shown("[lobby] bob: hi alice", 0, false, true), "[lobby] bob: hi alice\n");
  EXPECT_EQ(shown("Welcome, bob!"), "Welcome, bob!\n");
  EXPECT_EQ(shown("[PM from bob]: hi"), "[PM from bob]: hi\n");
  EXPECT_STREQ(sgr("35"), "");
  display_set_colour(true);
}

TEST(Display, LineEndsInsideATextNeverStartALineOfItsOwn) {
  // A line end inside a text keeps the class and indents what follows it,
  // so that "[lobby] alice: ..." after it cannot pass for alice's line.
  EXPECT_EQ(shown("[lobby] eve: hi\n[lobby] alice: fake"),
            chat("[lobby]", "eve", " hi\n  [lobby] alice: fake"));
  // The colour spans the line end and is reset once, after the last part. The two spaces of the
  // indent come after the line end.
  EXPECT_EQ(shown("Welcome, bob!\nsecond"), coloured(magenta, "Welcome, bob!\n  second"));
  // A continuation keeps the class it is given, whatever it holds.
  EXPECT_EQ(shown("[lobby] alice: fake", MESSAGE_CHAT, true), "  " + plain("[lobby] alice: fake"));
  // The indent is written before the colour code. In the chat class above, a continuation has no
  // sender picked out, even where its text has the form of a chat line.
  EXPECT_EQ(shown("- dev (Members: 1)", MESSAGE_SYSTEM, true), "  " + coloured(magenta, "- dev (Members: 1)"));
}

TEST(Display, ClassAndSplitAreDecidedOnTheRawText) {
  EXPECT_EQ(message_class("[lobby] bob: hi"), MESSAGE_CHAT);
  EXPECT_EQ(message_class("[lobby] bob: Server is full"), MESSAGE_CHAT);
  EXPECT_EQ(message_class("plain"), MESSAGE_PLAIN);

  char tag[chat_field_size];
  char sender[chat_field_size];
  const char* rest = nullptr;
  // The tag holds an escape byte and the sender a bell. Both fields must come back with these
  // bytes unchanged: the visible forms are made only for printing, and making them earlier would
  // add a "[" to the tag and lengthen the fields.
  const char line[] = "[a\033b] c\007d: e";
  ASSERT_EQ(split_chat_line(line, tag, sizeof tag, sender, sizeof sender, &rest), 1);
  EXPECT_STREQ(tag, "[a\033b]");
  EXPECT_STREQ(sender, "c\007d");
  EXPECT_STREQ(rest, " e");

  // The buffers still hold the result of the split above. A refused split must clear both of them
  // and the pointer, so that a caller cannot take old values for new ones.
  ASSERT_EQ(split_chat_line("[no] split", tag, sizeof tag, sender, sizeof sender, &rest), 0);
  EXPECT_STREQ(tag, "");
  EXPECT_STREQ(sender, "");
  EXPECT_EQ(rest, nullptr);
}

TEST(Display, ControlsAreShownVisibly) {
  // A control byte is shown as a caret and the character 64 above it: ESC is 0x1B, and 0x5B is
  // "[". DEL becomes "^?", and a tab stays. Bytes that form no valid UTF-8 are shown one by one in
  // hex, so C0 9B, an overlong form of ESC, gives "<C0><9B>". The bidirectional ranges are U+202A
  // to U+202E and U+2066 to U+2069. The NUL case needs its length of 8, since the string would
  // otherwise end after "nul".
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"clear\033[2J", plain("clear^[[2J")},
      {"\033]0;title\007", plain("^[]0;title^G")},
      {"a\x01" "b\x7f" "c\x1f", plain("a^Ab^?c^_")},
      {"over\rwrite", plain("over^Mwrite")},
      {std::string("nul\0byte", 8), plain("nul^@byte")},
      {"tab\there", plain("tab\there")},
      {"Welcome, \033[2J", coloured(magenta, "Welcome, ^[[2J")},
      {"[r\033] s\033: t\033", chat("[r^[]", "s^[", " t^[")},
      // C1 controls: as UTF-8 characters and as raw bytes.
      {"a\xc2\x9b" "2J", plain("a<U+009B>2J")},
      {"\xc2\x80\xc2\x9f", plain("<U+0080><U+009F>")},
      {"a\x9b" "b\x80", plain("a<9B>b<80>")},
      {"\xe2\x9b", plain("<E2><9B>")},
      {"euro cut \xe2\x82 \xff end", plain("euro cut <E2><82> <FF> end")},
      // Bidirectional controls, and their neighbours that stay.
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
       plain("<U+202A><U+202E><U+2066><U+2069>")},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa", plain("\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa")},
      // Every other UTF-8 character as it is; an overlong form is no C1 control.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", plain("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
      {"\xc0\x9b\xff", plain("<C0><9B><FF>")},
      {"cut \xf0\x9f\x98", plain("cut <F0><9F><98>")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST(Display, MakePrintableNeverSplitsOneCharactersForm) {
  // Room for four characters and the terminator. Three escapes need six characters, so two are
  // written and the result is 0, meaning that the text was cut; 1 means that all of it fitted.
  char out[5];
  EXPECT_EQ(make_printable("\033\033\033", out, sizeof out), 0);
  EXPECT_STREQ(out, "^[^[");
  // The size passed in counts, not the size of the array: 3 holds "ab" and its terminator exactly,
  // while "abc" is cut.
  EXPECT_EQ(make_printable("ab", out, 3), 1);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(make_printable("abc", out, 3), 0);
  EXPECT_STREQ(out, "ab");
  // "a<9B>" needs five characters and a terminator, one more than there is. The form is left out
  // whole, so no half of it such as "<9B" is ever left.
  EXPECT_EQ(make_printable("a\x9b", out, sizeof out), 0);
  EXPECT_STREQ(out, "a");
  char wide[16];
  EXPECT_EQ(make_printable("x\xe2\x80\xae", wide, sizeof wide), 1);
  EXPECT_STREQ(wide, "x<U+202E>");
  // Starts at 1 because a NUL would end the input string. The tab is skipped as it is shown
  // unchanged. For the others the second character is '@' plus the byte: 1 gives 'A' and 0x1F
  // gives '_'.
  for (int c = 1; c < 0x20; ++c) {
    if (c == '\t') continue;
    char in[2] = {static_cast<char>(c), '\0'};
    ASSERT_EQ(make_printable(in, out, sizeof out), 1);
    EXPECT_EQ(out[0], '^') << "byte " << c;
    EXPECT_EQ(out[1], static_cast<char>('@' + c)) << "byte " << c;
  }
}

}  // namespace
