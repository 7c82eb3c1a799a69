// Unit tests of the event log: line forms, visible and bounded records,
// levels, the file's mode and failures, reopening, and a log that never
// waits for a full queue, a stuck file or a console nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/visible.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

using steady = std::chrono::steady_clock;

const char STAMP[] = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";
constexpr int FLUSH_MS = 5000;

// Puts fd on descriptor 1 for its lifetime. No assertion may run while it is
// in place: the test's own output would go there too.
class StdoutOn {
 public:
  explicit StdoutOn(int fd) : saved_(dup(1)) {
    fflush(stdout);
    dup2(fd, 1);
  }
  ~StdoutOn() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  StdoutOn(const StdoutOn&) = delete;
  StdoutOn& operator=(const StdoutOn&) = delete;

 private:
  int saved_;
};

// Everything a descriptor holds now, without waiting (it is made non-blocking).
std::string read_available(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return text;
    text.append(chunk, static_cast<size_t>(got));
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The N of the last "WARN: N log records dropped" in text, 0 when none.
unsigned long dropped_in(const std::string& text) {
  std::smatch found;
  unsigned long dropped = 0;
  std::regex report("WARN: ([0-9]+) log records dropped");
  for (auto at = text.cbegin(); std::regex_search(at, text.cend(), found, report); at = found[0].second) {
    dropped += std::stoul(found[1]);
  }
  return dropped;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    log_path_ = dir_.file("server.log");
    log_set_level(log_level::debug);
  }
  void TearDown() override {
    log_close();
    log_set_level(log_level::debug);
  }

  // Runs body with standard output sent to a file; returns what reached it
  // once everything queued meanwhile was written.
  template <typename Body>
  std::string capture_stdout(Body body) {
    std::string path = dir_.file("stdout");
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    {
      StdoutOn redirect(file);
      body();
      log_flush(FLUSH_MS);
    }
    close(file);
    return read_file(path);
  }

  ScratchDir dir_{"chat-log"};
  std::string log_path_;
};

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
      // Bidirectional controls.
      {"ali\xe2\x80\xae" "cod.exe", "ali<U+202E>cod.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "<U+202A><U+202B><U+202C><U+202D>"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "<U+2066><U+2067><U+2068><U+2069>"},
      {"arabic mark \xd8\x9c", "arabic mark <U+061C>"},
      // Zero-width and direction marks, separators, invisible operators, BOM.
      {"\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f", "<U+200B><U+200C><U+200D><U+200E><U+200F>"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line<U+2028>para<U+2029>"},
      {"\xe2\x81\xa0\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4", "<U+2060><U+2061><U+2062><U+2063><U+2064>"},
      {"bom\xef\xbb\xbf", "bom<U+FEFF>"},
      // Their neighbours stay: U+061B, U+200A, U+2010, U+2027, U+202F, U+205F, U+2065, U+206A, U+FEFE, U+FF00.
      {"\xd8\x9b\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe\xef\xbc\x80",
       "\xd8\x9b\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xa5\xe2\x81\xaa\xef\xbb\xbe\xef\xbc\x80"},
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
      {"a\xef\xbb\xbf", 9, "a"},
      {"a\xef\xbb\xbf", 10, "a<U+FEFF>"},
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

TEST(LogLevel, ParsesTheFourWordsInAnyCase) {
  const struct {
    const char* text;
    log_level level;
  } good[] = {{"debug", log_level::debug}, {"INFO", log_level::info}, {"Warn", log_level::warn}, {"eRRor", log_level::error}};
  for (const auto& c : good) {
    log_level parsed = log_level::debug;
    EXPECT_TRUE(log_level_parse(c.text, &parsed)) << c.text;
    EXPECT_EQ(parsed, c.level) << c.text;
  }
  for (const char* bad : {"", "warning", "err", " info", "info ", "trace", "1"}) {
    log_level parsed = log_level::warn;
    EXPECT_FALSE(log_level_parse(bad, &parsed)) << "[" << bad << "]";
    EXPECT_EQ(parsed, log_level::warn) << "a refused text changes nothing: [" << bad << "]";
  }
  log_level parsed = log_level::info;
  EXPECT_FALSE(log_level_parse(nullptr, &parsed));
}

// What a message shows in both copies of its record: one line, no byte that
// acts on a terminal, no stamp of its own at a line start, at most
// LOG_TEXT_LIMIT bytes of the text. A console that is no terminal gets the
// file's line as it is, without colour.
TEST_F(LogTest, EveryRecordIsOneVisibleBoundedLine) {
  const std::string a1023(1023, 'a');
  const std::string a3000(3000, 'a');
  const std::string raw_c1(LOG_TEXT_LIMIT, '\x9b');
  std::string c1, c1_shown, esc_shown, raw_c1_shown;
  for (size_t i = 0; i < LOG_TEXT_LIMIT / 2; ++i) c1 += "\xc2\x85";
  for (size_t i = 0; i < LOG_TEXT_LIMIT / 2; ++i) c1_shown += "<U+0085>";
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
      {"zw\xe2\x80\x8bsp", "zw<U+200B>sp"},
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
    ASSERT_TRUE(log_open(log_path_.c_str()));
    std::string console = capture_stdout([&] { server_log("RECV", c.message.c_str()); });
    log_close();

    std::string file = read_file(log_path_);
    ASSERT_GT(file.size(), 28u);
    EXPECT_TRUE(std::regex_match(file.substr(0, 27), std::regex(std::string("\\[") + STAMP + "\\] ")))
        << "file: " << file.substr(0, 80);
    EXPECT_EQ(file.substr(27), "RECV: " + c.shown + "\n");
    EXPECT_EQ(console, file);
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
  ASSERT_TRUE(log_open(log_path_.c_str()));
  for (const auto& c : cases) {
    std::string console = capture_stdout([&] { console_printf("Message from %s: %s\n", "eve", c.text.c_str()); });
    EXPECT_EQ(console, "Message from eve: " + c.shown + "\n") << "text: " << c.text.substr(0, 80);
  }
  log_close();
  EXPECT_EQ(read_file(log_path_), "") << "console lines stay off server.log";
}

// On a terminal a record is blue, both while the log is open and after.
TEST_F(LogTest, ConsoleIsBlueOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw {};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  {
    StdoutOn redirect(slave);
    log_open(log_path_.c_str());
    server_log("INFO", "open");
    console_printf("plain %d\n", 1);
    log_close();
    server_log("WARN", "closed");
  }
  close(slave);
  std::string shown;
  auto deadline = steady::now() + std::chrono::seconds(5);
  while (count_of(shown, "\n") < 3 && steady::now() < deadline) {
    pollfd waiting {master, POLLIN, 0};
    if (poll(&waiting, 1, 100) == 1) shown += read_available(master);
  }
  close(master);
  std::regex expected(std::string("\033\\[34m\\[") + STAMP + "\\] INFO: open\033\\[0m\n" + "plain 1\n" +
                      "\033\\[34m\\[" + STAMP + "\\] WARN: closed\033\\[0m\n");
  EXPECT_TRUE(std::regex_match(shown, expected)) << shown;
}

// debug keeps everything; info leaves out DEBUG records and debug console
// lines; warn also INFO, ROOM, MESSAGE, RECV and DISCONNECT; error all but ERROR.
TEST_F(LogTest, LevelLeavesOutLowerRecords) {
  const char* words[] = {"DEBUG", "INFO", "ROOM", "MESSAGE", "RECV", "DISCONNECT", "WARN", "ERROR"};
  const struct {
    log_level level;
    const char* kept;  // one letter for each word, then for a debug and an info console line
  } cases[] = {
      {log_level::debug, "yyyyyyyyyy"},
      {log_level::info, "nyyyyyyyny"},
      {log_level::warn, "nnnnnnyynn"},
      {log_level::error, "nnnnnnnynn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("kept: ") + c.kept);
    std::filesystem::remove(log_path_);
    ASSERT_TRUE(log_open(log_path_.c_str()));
    log_set_level(c.level);
    std::string console = capture_stdout([&] {
      for (const char* word : words) server_log(word, (std::string("record ") + word).c_str());
      console_printf_at(log_level::debug, "Broadcasting message: %s\n", "hi");
      console_printf("Client connected from %s:%d\n", "127.0.0.1", 5);
    });
    log_close();
    log_set_level(log_level::debug);
    std::string file = read_file(log_path_);
    for (size_t i = 0; i < 8; ++i) {
      std::string record = std::string("] ") + words[i] + ": record " + words[i] + "\n";
      bool kept = c.kept[i] == 'y';
      EXPECT_EQ(file.find(record) != std::string::npos, kept) << words[i] << " in " << file;
      EXPECT_EQ(console.find(record) != std::string::npos, kept) << words[i] << " in " << console;
    }
    EXPECT_EQ(console.find("Broadcasting message: hi\n") != std::string::npos, c.kept[8] == 'y') << console;
    EXPECT_EQ(console.find("Client connected from 127.0.0.1:5\n") != std::string::npos, c.kept[9] == 'y') << console;
  }
}

TEST_F(LogTest, NewLogFileIsPrivateAndAnExistingOneKeepsItsMode) {
  ASSERT_TRUE(log_open(log_path_.c_str()));
  log_close();
  struct stat info {};
  ASSERT_EQ(stat(log_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_EQ(chmod(log_path_.c_str(), 0644), 0);
  ASSERT_TRUE(log_open(log_path_.c_str()));
  capture_stdout([] { server_log("INFO", "appended"); });
  log_close();
  ASSERT_EQ(stat(log_path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_NE(read_file(log_path_).find("INFO: appended\n"), std::string::npos);
}

// Runs log_open(path) in a child process without root's power over file
// modes (user nobody when the test runs as root); returns its console.
std::string open_unprivileged(const ScratchDir& dir, const std::string& path, bool* opened) {
  std::string console_path = dir.file("child-console");
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int console = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(console, 1);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    _exit(log_open(path.c_str()) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  *opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
  return read_file(console_path);
}

TEST_F(LogTest, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string directory = dir_.file("a-directory");
  const std::string read_only = dir_.file("read-only.log");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  std::ofstream(read_only) << "kept\n";
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {directory, "Is a directory"},
      {dir_.file("missing/server.log"), "No such file or directory"},
      {read_only, "Permission denied"},
  };
  for (const auto& c : cases) {
    bool opened = true;
    std::string console = open_unprivileged(dir_, c.path, &opened);
    EXPECT_FALSE(opened) << c.path;
    std::regex expected(std::string("\\[") + STAMP + "\\] ERROR: Cannot open log file " + c.path + ": " + c.reason + "\n");
    EXPECT_TRUE(std::regex_match(console, expected)) << console;
  }
  EXPECT_EQ(read_file(read_only), "kept\n");
}

// A disk that takes nothing: the console says so once, and every record
// still reaches the console.
TEST_F(LogTest, AFailedWriteShowsOneConsoleErrorAndTheLogGoesOn) {
  ASSERT_TRUE(log_open("/dev/full"));
  std::string console = capture_stdout([] {
    for (int i = 0; i < 3; ++i) {
      server_log("INFO", ("record " + std::to_string(i)).c_str());
      log_flush(FLUSH_MS);
    }
  });
  EXPECT_EQ(count_of(console, "ERROR: Cannot write log file /dev/full: No space left on device\n"), 1u) << console;
  for (int i = 0; i < 3; ++i) EXPECT_NE(console.find("INFO: record " + std::to_string(i) + "\n"), std::string::npos) << console;
}

// What logrotate does: the file is renamed, then the log opens its path anew.
TEST_F(LogTest, ReopenStartsANewFileAtThePath) {
  ASSERT_TRUE(log_open(log_path_.c_str()));
  const std::string rotated = dir_.file("server.log.1");
  std::string console = capture_stdout([&] {
    server_log("INFO", "before");
    log_flush(FLUSH_MS);
    std::filesystem::rename(log_path_, rotated);
    server_log("INFO", "still old");
    log_reopen();
    server_log("INFO", "after");
  });
  log_close();
  std::string old_file = read_file(rotated);
  std::string new_file = read_file(log_path_);
  EXPECT_NE(old_file.find("INFO: before\n"), std::string::npos) << old_file;
  EXPECT_NE(old_file.find("INFO: still old\n"), std::string::npos) << old_file;
  std::regex expected(std::string("\\[") + STAMP + "\\] INFO: Log reopened\n\\[" + STAMP + "\\] INFO: after\n");
  EXPECT_TRUE(std::regex_match(new_file, expected)) << new_file;
  EXPECT_NE(console.find("INFO: Log reopened\n"), std::string::npos) << console;

  // When the path cannot be opened any more, the old file is kept.
  ASSERT_TRUE(log_open(log_path_.c_str()));
  std::filesystem::remove(log_path_);
  ASSERT_EQ(mkdir(log_path_.c_str(), 0700), 0);
  console = capture_stdout([] {
    log_reopen();
    server_log("INFO", "kept on");
  });
  log_close();
  EXPECT_NE(console.find("ERROR: Cannot reopen log file " + log_path_ + ": Is a directory\n"), std::string::npos) << console;
  EXPECT_NE(console.find("INFO: kept on\n"), std::string::npos) << console;
}

// A file that takes nothing for now (a FIFO nobody reads yet) stalls the log
// thread: server_log goes on without waiting, the queue fills, and every
// record is later either written or counted in the drop report.
TEST_F(LogTest, AFullQueueDropsRecordsAndCountsThem) {
  const std::string fifo = dir_.file("stalled.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(log_open(fifo.c_str()));
  // The log thread may hold a whole queue's worth in the write that stalls,
  // and the queue fills behind it.
  const size_t total = 2 * LOG_QUEUE_RECORDS + 5000;
  auto began = steady::now();
  int console = open("/dev/null", O_WRONLY);
  {
    StdoutOn redirect(console);
    for (size_t i = 0; i < total; ++i) server_log("INFO", ("record " + std::to_string(i)).c_str());
  }
  auto logging_ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - began).count();

  std::string file;
  std::thread drain([&] {
    auto deadline = steady::now() + std::chrono::seconds(20);
    char chunk[65536];
    while (steady::now() < deadline) {
      pollfd waiting {reader, POLLIN, 0};
      if (poll(&waiting, 1, 100) != 1) continue;
      ssize_t got = read(reader, chunk, sizeof chunk);
      if (got == 0) break;  // the log closed its end
      if (got > 0) file.append(chunk, static_cast<size_t>(got));
    }
  });
  {
    StdoutOn redirect(console);
    log_flush(10000);
    log_close();
  }
  drain.join();
  close(console);
  close(reader);
  EXPECT_LT(logging_ms, 5000) << "server_log waited for the stalled file";
  size_t written = count_of(file, "INFO: record ");
  unsigned long dropped = dropped_in(file);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(written + dropped, total) << "written " << written << ", dropped " << dropped;
}

// A console nobody reads: the file gets every record, the console only whole
// lines, and once it is read again it hears how many lines it missed.
TEST_F(LogTest, AStalledConsoleDropsWholeLinesAndTheFileGetsAll) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_TRUE(log_open(log_path_.c_str()));
  const int total = 2000;
  const std::string padding(90, '.');
  std::string console;
  long long logging_ms = 0, close_ms = 0;
  {
    StdoutOn redirect(pipe_ends[1]);
    auto began = steady::now();
    for (int i = 0; i < total; ++i) server_log("RECV", ("record " + std::to_string(i) + padding).c_str());
    logging_ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - began).count();
    log_flush(FLUSH_MS);
    console = read_available(pipe_ends[0]);
    // The console is read again: the next record brings the report along.
    server_log("INFO", "after");
    log_flush(FLUSH_MS);
    console += read_available(pipe_ends[0]);
    // Stuck once more: closing does not wait for it.
    fcntl(pipe_ends[1], F_SETFL, fcntl(pipe_ends[1], F_GETFL) | O_NONBLOCK);
    std::string filler(65536, 'x');
    while (write(pipe_ends[1], filler.data(), filler.size()) > 0) {
    }
    server_log("INFO", "last");
    began = steady::now();
    log_close();
    close_ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - began).count();
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_LT(logging_ms, 2000);
  EXPECT_LT(close_ms, 1000);

  std::string file = read_file(log_path_);
  EXPECT_EQ(count_of(file, "RECV: record "), static_cast<size_t>(total));
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), '\n') << "half a line";
  std::regex whole(std::string("\\[") + STAMP + "\\] (RECV: record [0-9]+\\.{90}|INFO: after|WARN: [0-9]+ log records dropped)");
  for (const std::string& line : lines_of(console)) EXPECT_TRUE(std::regex_match(line, whole)) << "line: " << line;
  size_t shown = count_of(console, "RECV: record ");
  EXPECT_LT(shown, static_cast<size_t>(total)) << "the pipe held them all: no stall was tested";
  EXPECT_NE(console.find("INFO: after\n"), std::string::npos);
  // Every line offered to the console, the reports included, was shown or
  // counted in a report, and every report is in the file.
  size_t reports = count_of(file, " log records dropped\n");
  size_t reports_shown = count_of(console, " log records dropped\n");
  EXPECT_GT(reports_shown, 0u);
  EXPECT_EQ(shown + dropped_in(file), total + reports - reports_shown)
      << "shown " << shown << ", dropped " << dropped_in(file) << ", reports " << reports << " of which shown " << reports_shown;
}

// A forked child has no log thread: it writes its records itself, to the
// inherited file, while the parent's thread goes on with the parent's.
TEST_F(LogTest, AForkedChildWritesItsOwnRecords) {
  ASSERT_TRUE(log_open(log_path_.c_str()));
  std::string console = capture_stdout([] {
    server_log("INFO", "parent before");
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      server_log("INFO", "from the child");
      _exit(0);
    }
    waitpid(child, nullptr, 0);
    server_log("INFO", "parent after");
  });
  log_close();
  std::string file = read_file(log_path_);
  for (const char* text : {"INFO: parent before\n", "INFO: from the child\n", "INFO: parent after\n"}) {
    EXPECT_EQ(count_of(file, text), 1u) << text << " in " << file;
    EXPECT_EQ(count_of(console, text), 1u) << text << " on " << console;
  }
}

TEST_F(LogTest, NothingReachesTheFileAfterClose) {
  ASSERT_TRUE(log_open(log_path_.c_str()));
  std::string console = capture_stdout([] {
    server_log("INFO", "before");
    log_close();
    server_log("INFO", "after");
  });
  std::string file = read_file(log_path_);
  EXPECT_NE(file.find("INFO: before\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("after"), std::string::npos) << file;
  EXPECT_NE(console.find("INFO: after\n"), std::string::npos) << "a closed log still reaches the console";
}

// Threads keep logging while the log is closed under them: the file must hold
// only whole lines, and none after the close has returned.
TEST_F(LogTest, CloseWhileOtherThreadsLog) {
  ASSERT_TRUE(log_open(log_path_.c_str()));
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
  std::regex whole(std::string("\\[") + STAMP + "\\] DEBUG: writer [0-3]");
  for (const std::string& line : lines_of(file)) EXPECT_TRUE(std::regex_match(line, whole)) << "line: " << line;
  EXPECT_TRUE(file.empty() || file.back() == '\n');
  EXPECT_EQ(file.find("late"), std::string::npos);
}

}  // namespace
