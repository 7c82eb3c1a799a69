// Unit tests of the event log: line forms, visible console copy, closing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "scratch_dir.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    log_path_ = dir_.file("server.log");
  }
  void TearDown() override { log_close(); }

  // Runs body with standard output sent to a file and returns what it wrote.
  template <typename Body>
  std::string capture_stdout(Body body) {
    std::string path = dir_.file("stdout");
    fflush(stdout);
    int saved = dup(1);
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    close(file);
    body();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return read_file(path);
  }

  ScratchDir dir_{"chat-log"};
  std::string log_path_;
};

const char STAMP[] = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

TEST(MakeVisible, ControlBytesBecomeCaretPairs) {
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"\033[31mred\033[0m", "^[[31mred^[[0m"},
      {"a\x01" "b", "a^Ab"},
      {"del\x7f", "del^?"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"\r\x1f\x08", "^M^_^H"},
      {"high \x80\xff bytes", "high \x80\xff bytes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[64];
    size_t length = make_visible(c.text, out, sizeof out);
    EXPECT_STREQ(out, c.expected) << "text: " << c.text;
    EXPECT_EQ(length, strlen(c.expected)) << "text: " << c.text;
  }
}

TEST(MakeVisible, NeverOverrunsAndNeverSplitsAPair) {
  struct {
    const char* text;
    size_t size;
    const char* expected;
  } cases[] = {
      {"abcdef", 4, "abc"}, {"ab\033c", 4, "ab"}, {"ab\033c", 5, "ab^["},
      {"\033", 2, ""},      {"abc", 1, ""},
  };
  for (const auto& c : cases) {
    char out[16];
    memset(out, 'Z', sizeof out);
    size_t length = make_visible(c.text, out, c.size);
    EXPECT_STREQ(out, c.expected) << "text: " << c.text << " size: " << c.size;
    EXPECT_EQ(length, strlen(c.expected)) << "text: " << c.text << " size: " << c.size;
    EXPECT_EQ(out[c.size], 'Z') << "wrote past size; text: " << c.text << " size: " << c.size;
  }
}

TEST_F(LogTest, FileKeepsBytesAndConsoleShowsThemVisible) {
  ASSERT_EQ(log_open(log_path_.c_str()), 1);
  std::string console = capture_stdout([] { server_log("RECV", "hi \033[2J there\n"); });

  std::string file = read_file(log_path_);
  EXPECT_TRUE(std::regex_match(file, std::regex(std::string("\\[") + STAMP +
                                                "\\] RECV: hi \033\\[2J there\n\n")))
      << "file: " << file;
  EXPECT_TRUE(std::regex_match(console, std::regex(std::string("\033\\[34m\\[") + STAMP +
                                                   "\\] RECV: hi \\^\\[\\[2J there\n\033\\[0m\n")))
      << "console: " << console;
  // Both copies carry the same stamp.
  EXPECT_EQ(file.substr(1, 24), console.substr(6, 24));
}

TEST_F(LogTest, ConsolePrintfMakesUserBytesVisible) {
  std::string console = capture_stdout([] { console_printf("Message from %s: %s\n", "eve", "\033]0;x\a"); });
  EXPECT_EQ(console, "Message from eve: ^[]0;x^G\n");
}

TEST_F(LogTest, NothingReachesTheFileAfterClose) {
  ASSERT_EQ(log_open(log_path_.c_str()), 1);
  server_log("INFO", "before");
  log_close();
  capture_stdout([] { server_log("INFO", "after"); });
  std::string file = read_file(log_path_);
  EXPECT_NE(file.find("INFO: before\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("after"), std::string::npos) << file;
}

// Threads keep logging while the log is closed under them: the file must hold
// only whole lines, and none after the close has returned.
TEST_F(LogTest, CloseWhileOtherThreadsLog) {
  ASSERT_EQ(log_open(log_path_.c_str()), 1);
  std::atomic<bool> closed{false};
  capture_stdout([&] {
    std::vector<std::thread> writers;
    std::atomic<int> started{0};
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        started.fetch_add(1);
        for (int i = 0; i < 2000; ++i) {
          std::string text = closed.load() ? "late" : "writer " + std::to_string(t);
          server_log("DEBUG", text.c_str());
        }
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    log_close();
    closed.store(true);
    for (std::thread& w : writers) w.join();
  });
  std::string file = read_file(log_path_);
  std::istringstream lines(file);
  std::string line;
  std::regex whole(std::string("\\[") + STAMP + "\\] DEBUG: writer [0-3]");
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, whole)) << "line: " << line;
  EXPECT_TRUE(file.empty() || file.back() == '\n');
  EXPECT_EQ(file.find("late"), std::string::npos);
}

}  // namespace
