// Unit tests of the event log: line forms, visible and bounded records, file mode, closing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "common/visible.h"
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

TEST(MakeVisible, ControlsAndInvalidBytesBecomeVisibleSigns) {
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text", "plain text"},
      {"\033[31mred\033[0m", "^[[31mred^[[0m"},
      {"a\x01" "b", "a^Ab"},
      {"del\x7f", "del^?"},
      {"tab\tand\nline\r", "tab^Iand^Jline^M"},
      {"\x1f\x08", "^_^H"},
      // C1 controls as characters, and as bytes outside any sequence.
      {"csi \xc2\x9b" "31m nel \xc2\x85 first \xc2\x80 last \xc2\x9f", "csi <U+009B>31m nel <U+0085> first <U+0080> last <U+009F>"},
      {"raw \x9b" "31m \x80\x9f", "raw <9B>31m <80><9F>"},
      // Bidirectional controls, and their neighbours that stay.
      {"ali\xe2\x80\xae" "cod.exe", "ali<U+202E>cod.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "<U+202A><U+202B><U+202C><U+202D>"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "<U+2066><U+2067><U+2068><U+2069>"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Other UTF-8 is kept, from U+00A0 to the last code point.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      // Bytes of no valid sequence, each on its own.
      {"high \xff\xfe", "high <FF><FE>"},
      {"overlong \xc0\x9b \xe0\x80\xae", "overlong <C0><9B> <E0><80><AE>"},
      {"surrogate \xed\xa0\x80", "surrogate <ED><A0><80>"},
      {"beyond \xf4\x90\x80\x80", "beyond <F4><90><80><80>"},
      {"cut \xe2\x80", "cut <E2><80>"},
      {"cut \xe2\x80" "x", "cut <E2><80>x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[128];
    size_t length = make_visible(c.text, out, sizeof out);
    EXPECT_STREQ(out, c.expected) << "text: " << c.text;
    EXPECT_EQ(length, strlen(c.expected)) << "text: " << c.text;
  }
}

TEST(MakeVisible, NeverOverrunsAndNeverSplitsASign) {
  struct {
    const char* text;
    size_t size;
    const char* expected;
  } cases[] = {
      {"abcdef", 4, "abc"},
      {"ab\033c", 4, "ab"},
      {"ab\033c", 5, "ab^["},
      {"\033", 2, ""},
      {"abc", 1, ""},
      {"a\xc3\xa9", 3, "a"},
      {"a\xc3\xa9", 4, "a\xc3\xa9"},
      {"a\xe2\x80\xae", 9, "a"},
      {"a\xe2\x80\xae", 10, "a<U+202E>"},
      {"a\x9b", 5, "a"},
      {"a\x9b", 6, "a<9B>"},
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

// What a message shows in both copies of its record: one line, no byte that
// acts on a terminal, no stamp of its own at a line start, at most
// LOG_TEXT_LIMIT bytes of the text.
TEST_F(LogTest, EveryRecordIsOneVisibleBoundedLine) {
  const std::string a1023(1023, 'a');
  const std::string a3000(3000, 'a');
  const std::string raw_c1(LOG_TEXT_LIMIT, '\x9b');
  std::string c1;
  for (size_t i = 0; i < LOG_TEXT_LIMIT / 2; ++i) c1 += "\xc2\x85";
  std::string c1_shown;
  for (size_t i = 0; i < LOG_TEXT_LIMIT / 2; ++i) c1_shown += "<U+0085>";
  std::string esc_shown, raw_c1_shown;
  for (size_t i = 0; i < LOG_TEXT_LIMIT; ++i) esc_shown += "^[";
  for (size_t i = 0; i < LOG_TEXT_LIMIT; ++i) raw_c1_shown += "<9B>";
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {"hi \033[2J there\n", "hi ^[[2J there"},
      {"[lobby] u0: two\n\n", "[lobby] u0: two^J"},
      {"hi\n[Tue Dec 22 10:00:00 2026] ERROR: forged\n[Tue Dec 22 10:00:01 2026] INFO: again",
       "hi^J[Tue Dec 22 10:00:00 2026] ERROR: forged^J[Tue Dec 22 10:00:01 2026] INFO: again"},
      {"crlf\r\n[x] WARN: y", "crlf^M^J[x] WARN: y"},
      {"c1 \xc2\x9b" "31m raw \x9b bidi ali\xe2\x80\xae" "cod.exe", "c1 <U+009B>31m raw <9B> bidi ali<U+202E>cod.exe"},
      {std::string(LOG_TEXT_LIMIT, 'a'), std::string(LOG_TEXT_LIMIT, 'a')},
      {a3000, std::string(LOG_TEXT_LIMIT, 'a') + " [... 1976 more bytes]"},
      {a3000 + "\n", std::string(LOG_TEXT_LIMIT, 'a') + " [... 1976 more bytes]"},
      // A cut never splits a character.
      {a1023 + "\xc3\xa9!", a1023 + " [... 3 more bytes]"},
      {std::string(2000, '\033'), esc_shown + " [... 976 more bytes]"},
      // The widest forms of a whole text fit.
      {raw_c1, raw_c1_shown},
      {c1, c1_shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("message: " + c.message.substr(0, 80));
    std::filesystem::remove(log_path_);
    ASSERT_EQ(log_open(log_path_.c_str()), 1);
    std::string console = capture_stdout([&] { server_log("RECV", c.message.c_str()); });
    log_close();

    std::string file = read_file(log_path_);
    ASSERT_GT(file.size(), 28u);
    EXPECT_TRUE(std::regex_match(file.substr(0, 27), std::regex(std::string("\\[") + STAMP + "\\] ")))
        << "file: " << file.substr(0, 80);
    EXPECT_EQ(file.substr(27), "RECV: " + c.shown + "\n");
    ASSERT_GT(console.size(), 33u);
    EXPECT_EQ(console.substr(0, 6), "\033[34m[");
    EXPECT_EQ(console.substr(6, 24), file.substr(1, 24)) << "both copies carry the same stamp";
    EXPECT_EQ(console.substr(30), "] RECV: " + c.shown + "\033[0m\n");
  }
}

TEST_F(LogTest, ConsolePrintfShowsOneVisibleBoundedLine) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"\033]0;x\a", "^[]0;x^G"},
      {"a\nb\r\n", "a^Jb^M^J"},
      {"ali\xe2\x81\xa6x\xc2\x9b", "ali<U+2066>x<U+009B>"},
      {std::string(1100, 'z'), std::string(LOG_TEXT_LIMIT - 18, 'z') + " [... 94 more bytes]"},
  };
  for (const auto& c : cases) {
    std::string console = capture_stdout([&] { console_printf("Message from %s: %s\n", "eve", c.text.c_str()); });
    EXPECT_EQ(console, "Message from eve: " + c.shown + "\n") << "text: " << c.text.substr(0, 80);
  }
}

TEST_F(LogTest, NewLogFileIsPrivateAndAnExistingOneKeepsItsMode) {
  ASSERT_EQ(log_open(log_path_.c_str()), 1);
  log_close();
  struct stat info {};
  ASSERT_EQ(stat(log_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_EQ(chmod(log_path_.c_str(), 0644), 0);
  ASSERT_EQ(log_open(log_path_.c_str()), 1);
  capture_stdout([] { server_log("INFO", "appended"); });
  log_close();
  ASSERT_EQ(stat(log_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_NE(read_file(log_path_).find("INFO: appended\n"), std::string::npos);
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
