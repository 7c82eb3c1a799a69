// Line framing of the server's bytes: however the receives fall, the same lines come out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/receive.h"

namespace {

// Lines as the assembler hands them on, a continuation marked with "+".
struct collected {
  std::vector<std::string> lines;
};

void collect(const received_line& line, void* context) {
  auto* out = static_cast<collected*>(context);
  EXPECT_EQ(line.text[line.length], '\0');
  std::string shown(line.continues ? "+" : "");
  shown.append(line.text, line.length);
  out->lines.push_back(shown);
}

// The assembler is large: one per test on the heap, zeroed.
std::unique_ptr<line_assembler> fresh() { return std::make_unique<line_assembler>(); }

std::vector<std::string> take_in_pieces(const std::string& bytes, size_t piece) {
  auto assembler = fresh();
  collected out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    assembler_take(assembler.get(), bytes.data() + at, std::min(piece, bytes.size() - at), collect, &out);
  }
  return out.lines;
}

TEST(Receive, SameLinesHoweverTheBytesAreCut) {
  const std::string bytes = "[lobby] bob: hi\nWelcome, a!\r\n\n" + std::string("nul\0in", 6) +
                            "\nAvailable Rooms:\n- lobby (Members: 1)\n";
  const std::vector<std::string> expected = {"[lobby] bob: hi", "Welcome, a!", "",
                                             std::string("nul\0in", 6), "Available Rooms:",
                                             "- lobby (Members: 1)"};
  for (size_t piece = 1; piece <= bytes.size(); ++piece) {
    EXPECT_EQ(take_in_pieces(bytes, piece), expected) << "pieces of " << piece;
  }
}

TEST(Receive, TailIsHandedOnEarlyAndWhatFollowsIsALineOfItsOwn) {
  auto assembler = fresh();
  collected out;
  assembler_take(assembler.get(), "one\ntw", 6, collect, &out);
  EXPECT_TRUE(assembler_has_tail(assembler.get()));
  assembler_flush_tail(assembler.get(), collect, &out);
  EXPECT_FALSE(assembler_has_tail(assembler.get()));
  assembler_flush_tail(assembler.get(), collect, &out);  // nothing waits: nothing more
  assembler_take(assembler.get(), "o\nthree", 7, collect, &out);
  assembler_flush_tail(assembler.get(), collect, &out);
  // A line end right behind a tail shown early ends it without an empty line.
  assembler_take(assembler.get(), "\nfour\n\n", 7, collect, &out);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"one", "tw", "o", "three", "four", ""}));
}

TEST(Receive, OverlongLineComesInPiecesEachLaterOneAContinuation) {
  const std::string line(2 * receive_line_size + 10, 'x');
  std::vector<std::string> lines = take_in_pieces(line + "\nnext\n", 4096);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string(receive_line_size - 1, 'x'));
  EXPECT_EQ(lines[1], std::string("+").append(receive_line_size - 1, 'x'));
  EXPECT_EQ(lines[2], std::string("+").append(12, 'x'));
  EXPECT_EQ(lines[3], "next");
}

}  // namespace
