// Tests of the line framing: the same messages however the bytes are split
// into receives, the rule for peers that end no lines, and the length limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_buffer.h"

namespace {

const std::string TOO_LONG = "<too long>";

void collect(void* context, const char* line, size_t length) {
  auto* out = static_cast<std::vector<std::string>*>(context);
  out->push_back(line ? std::string(line, length) : TOO_LONG);
}

// Feeds the pieces in order, each as one receive, and returns the messages.
std::vector<std::string> feed(const std::vector<std::string>& pieces, int ends_lines, size_t max_length) {
  line_buffer buffer;
  line_buffer_init(&buffer, ends_lines);
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    std::vector<char> bytes(piece.begin(), piece.end());
    bytes.push_back('\0');  // the room for a terminator that the receive buffer has
    line_buffer_feed(&buffer, bytes.data(), piece.size(), max_length, collect, &out);
  }
  return out;
}

struct framing_case {
  std::string input;
  size_t max_length;
  std::vector<std::string> messages;
};

// Input from a peer that has ended a line before (its handshake did).
const framing_case LINE_CASES[] = {
    {"a\nb\n", 1024, {"a", "b"}},
    {"a\r\nb\r\n", 1024, {"a", "b"}},
    {"a\r\r\n", 1024, {"a\r"}},
    {"x\ry\n", 1024, {"x\ry"}},
    {"\n\r\n\n", 1024, {}},
    {"unfinished", 1024, {}},
    {"done\nwaiting", 1024, {"done"}},
    {std::string("a\0b\n", 4), 1024, {std::string("a\0b", 3)}},
    {"abcd\nabcde\nxy\n", 4, {"abcd", TOO_LONG, "xy"}},
    {"abcd\r\nxy\n", 4, {"abcd", "xy"}},
    {"abcd\r\r\nxy\n", 4, {TOO_LONG, "xy"}},
    {"abcdefghijkl\nok\n", 4, {TOO_LONG, "ok"}},
    {"abcdefghijkl", 4, {TOO_LONG}},
    {std::string(1024, 'm') + "\n" + std::string(1025, 'n') + "\nend\n", 1024,
     {std::string(1024, 'm'), TOO_LONG, "end"}},
};

TEST(LineBuffer, MessagesDoNotDependOnHowReceivesFall) {
  for (const framing_case& c : LINE_CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.input) + " max " + std::to_string(c.max_length));
    EXPECT_EQ(feed({c.input}, 1, c.max_length), c.messages) << "in one receive";
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      EXPECT_EQ(feed({c.input.substr(0, cut), c.input.substr(cut)}, 1, c.max_length), c.messages)
          << "split at " << cut;
    }
    std::vector<std::string> bytes;
    for (char byte : c.input) bytes.push_back(std::string(1, byte));
    EXPECT_EQ(feed(bytes, 1, c.max_length), c.messages) << "byte by byte";
  }
}

struct receive_case {
  std::vector<std::string> receives;
  size_t max_length;
  std::vector<std::string> messages;
};

// A peer that has not ended a line yet: each receive is one message until
// the first line end arrives.
TEST(LineBuffer, PeerWithoutLineEndsSendsOneMessagePerReceive) {
  const receive_case cases[] = {
      {{"hello", "world"}, 1024, {"hello", "world"}},
      {{"kept\r"}, 1024, {"kept\r"}},
      {{"abcd", "abcde", "ok"}, 4, {"abcd", TOO_LONG, "ok"}},
      {{std::string(1024, 'z')}, 1024, {std::string(1024, 'z')}},
      // From the first line end on, lines are framed.
      {{"first", "one\ntw", "o\n", "three"}, 1024, {"first", "one", "two"}},
  };
  for (const receive_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.receives));
    EXPECT_EQ(feed(c.receives, 0, c.max_length), c.messages);
  }
}

}  // namespace
