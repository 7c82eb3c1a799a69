// Tests of the settings: server.conf lines applied to the record, the file
// reading in 511-character pieces, trim and the banned-word test.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "scratch_dir.h"

namespace {

// Applies lines in order to fresh defaults, each as parse_config would hand
// it over from one read.
void apply_lines(const std::vector<std::string>& lines) {
  config_set_defaults();
  for (const std::string& text : lines) {
    char line[512];
    ASSERT_LT(text.size(), sizeof line) << text;
    memcpy(line, text.c_str(), text.size() + 1);
    config_apply_line(line);
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "[" + line + "]";
  return out;
}

std::vector<std::string> banned_list() {
  std::vector<std::string> out;
  for (int i = 0; i < config.banned_word_count; ++i) out.push_back(config.banned_words[i]);
  return out;
}

std::vector<std::string> admin_list() {
  std::vector<std::string> out;
  for (int i = 0; i < config.admin_count; ++i) out.push_back(config.admins[i]);
  return out;
}

// A comma-separated list of count distinct words "w0", "w1", ...
std::string numbered_words(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    out += 'w';
    out += std::to_string(i);
  }
  return out;
}

struct int_case {
  std::vector<std::string> lines;
  int server_config::*field;
  int expected;
};

TEST(ConfigLine, IntegerFields) {
  const std::string long_blank_key = "port" + std::string(124, ' ') + "=1";    // 128 before "="
  const std::string widest_blank_key = "port" + std::string(123, ' ') + "=1";  // 127 before "="
  const auto port = &server_config::port;
  const auto max_clients = &server_config::max_clients;
  const auto max_length = &server_config::max_message_length;
  const auto max_rooms = &server_config::max_rooms;
  const auto allow = &server_config::allow_room_creation;
  const std::vector<int_case> cases = {
      {{}, port, 8888},
      {{"port=9000"}, port, 9000},
      {{"PORT = 9000"}, port, 9000},
      {{" \t Port\t=\t 9000 \t"}, port, 9000},
      {{"port=9000\r\n"}, port, 9000},
      {{"port=9000 # old"}, port, 9000},
      {{"port=9000abc"}, port, 9000},
      {{"port=abc"}, port, 0},
      {{"port=+77"}, port, 77},
      {{"port=-77"}, port, -77},
      {{"port=- 7"}, port, 0},
      {{"port=70000"}, port, 70000},
      {{"port=2147483647"}, port, INT_MAX},
      {{"port=2147483648"}, port, INT_MAX},
      {{"port=99999999999999999999999"}, port, INT_MAX},
      {{"port=-2147483648"}, port, INT_MIN},
      {{"port=-99999999999999999999999"}, port, INT_MIN},
      {{"port=1", "port=2"}, port, 2},
      {{"port=1", "port="}, port, 1},
      {{"# port=1"}, port, 8888},
      {{"  ; port=1"}, port, 8888},
      {{"\t#port=1"}, port, 8888},
      {{"port 9000"}, port, 8888},
      {{"=9000"}, port, 8888},
      {{"port="}, port, 8888},
      {{"port=   "}, port, 8888},
      {{"ports=1"}, port, 8888},
      {{long_blank_key}, port, 8888},
      {{widest_blank_key}, port, 1},
      {{"max_clients=0"}, max_clients, 1},
      {{"max_clients=1"}, max_clients, 1},
      {{"max_clients=250"}, max_clients, 250},
      {{"max_clients=500"}, max_clients, 500},
      {{"max_clients=501"}, max_clients, 500},
      {{"max_clients=99999999999"}, max_clients, 500},
      {{"max_clients=-99999999999"}, max_clients, 1},
      {{"max_clients=many"}, max_clients, 1},
      {{"max_message_length=15"}, max_length, 16},
      {{"max_message_length=16"}, max_length, 16},
      {{"max_message_length=200"}, max_length, 200},
      {{"max_message_length=1024"}, max_length, 1024},
      {{"max_message_length=1025"}, max_length, 1024},
      {{"max_rooms=-3"}, max_rooms, 1},
      {{"max_rooms=42"}, max_rooms, 42},
      {{"max_rooms=101"}, max_rooms, 100},
      {{"MAX_ROOMS=99999999999"}, max_rooms, 100},
      {{"allow_room_creation=0", "allow_room_creation=TRUE"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation=True"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation=true"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation=1"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation= true \r\n"}, allow, 1},
      {{"allow_room_creation=yes"}, allow, 0},
      {{"allow_room_creation=on"}, allow, 0},
      {{"allow_room_creation=01"}, allow, 0},
      {{"allow_room_creation=false"}, allow, 0},
      {{"allow_room_creation=truex"}, allow, 0},
      {{"allow_room_creation=2"}, allow, 0},
  };
  for (const int_case& c : cases) {
    apply_lines(c.lines);
    EXPECT_EQ(config.*c.field, c.expected) << "lines: " << joined(c.lines);
  }
}

TEST(ConfigLine, TextFields) {
  const struct {
    std::vector<std::string> lines;
    std::string room;
    std::string motd;
  } cases[] = {
      {{}, "lobby", ""},
      {{"default_room = hall \r\n"}, "hall", ""},
      {{"Default_Room=" + std::string(40, 'r')}, std::string(31, 'r'), ""},
      {{"default_room=hall", "default_room="}, "hall", ""},
      {{"motd=Welcome all"}, "lobby", "Welcome all"},
      {{"MOTD = a=b = c "}, "lobby", "a=b = c"},
      {{"motd=hi # not a comment"}, "lobby", "hi # not a comment"},
      {{"motd=hi", "motd="}, "lobby", "hi"},
      {{"motd=hi", "motd"}, "lobby", "hi"},
      {{"motd=" + std::string(300, 'm')}, "lobby", std::string(255, 'm')},
  };
  for (const auto& c : cases) {
    apply_lines(c.lines);
    EXPECT_EQ(std::string(config.default_room), c.room) << "lines: " << joined(c.lines);
    EXPECT_EQ(std::string(config.motd), c.motd) << "lines: " << joined(c.lines);
  }
}

TEST(ConfigLine, ListsReplaceAndSplit) {
  struct list_case {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  std::vector<std::string> first_fifty;
  for (int i = 0; i < 50; ++i) first_fifty.push_back(std::string("w").append(std::to_string(i)));
  // Fifteen words of 30 characters: the value is cut after 383 characters,
  // which keeps twelve whole words and eleven characters of the thirteenth.
  std::string long_value;
  std::vector<std::string> cut_at_383;
  for (int i = 0; i < 15; ++i) {
    if (i) long_value += ',';
    long_value.append(30, static_cast<char>('a' + i));
    if (i < 12) cut_at_383.push_back(std::string(30, static_cast<char>('a' + i)));
  }
  cut_at_383.push_back(std::string(11, 'm'));

  const std::vector<list_case> cases = {
      {{}, {}},
      {{"banned_words=spam"}, {"spam"}},
      {{"banned_words=a,,b"}, {"a", "b"}},
      {{"banned_words=a, ,b"}, {"a", "", "b"}},
      {{"banned_words=,a,b,"}, {"a", "b"}},
      {{"banned_words= x ,\ty z\t"}, {"x", "y z"}},
      {{"banned_words=a,b", "banned_words=c"}, {"c"}},
      {{"banned_words=a,b", "banned_words=,"}, {}},
      {{"banned_words=a,b", "banned_words="}, {"a", "b"}},
      {{"BANNED_WORDS=" + numbered_words(60)}, first_fifty},
      {{"banned_words=" + std::string(40, 'x')}, {std::string(31, 'x')}},
      {{"banned_words=" + long_value}, cut_at_383},
  };
  for (const list_case& c : cases) {
    apply_lines(c.lines);
    EXPECT_EQ(banned_list(), c.expected) << "lines: " << joined(c.lines);
  }

  apply_lines({"admins=alice, Bob", "admins=" + numbered_words(40)});
  std::vector<std::string> first_32(first_fifty.begin(), first_fifty.begin() + 32);
  EXPECT_EQ(admin_list(), first_32);
}

TEST(ConfigLine, AdminNamesCompareExactly) {
  apply_lines({"admins=alice, Bob"});
  const struct {
    const char* name;
    int expected;
  } cases[] = {{"alice", 1}, {"Bob", 1}, {"Alice", 0}, {"bob", 0}, {"ali", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_admin_name(c.name), c.expected) << "name: " << (c.name ? c.name : "(null)");
  }
}

TEST(Trim, RemovesCLocaleWhiteSpaceOnly) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"x", "x"},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"\x85 x", "\x85 x"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%s", c.input);
    trim(buffer);
    EXPECT_STREQ(buffer, c.expected) << "input: [" << c.input << "]";
  }
  trim(nullptr);
}

TEST(BannedWords, MatchAnywhereIgnoringLetterCase) {
  const struct {
    const char* line;
    const char* text;
    int expected;
  } cases[] = {
      {"banned_words=Spam", "buy SPAM now", 1},
      {"banned_words=Spam", "a spammer", 1},
      {"banned_words=Spam", "spa m", 0},
      {"banned_words=Spam", "spa", 0},
      {"banned_words=Spam", "", 0},
      {"banned_words=", "spam", 0},
      {"banned_words=foo,bar", "xxBARxx", 1},
      {"banned_words=bad word", "a BAD WORD here", 1},
      {"banned_words=bad word", "bad  word", 0},
      {"banned_words=[", "{", 0},
      {"banned_words=@", "`", 0},
      {"banned_words=a, ,b", "xyz", 1},
      {"banned_words=a, ,b", "", 1},
  };
  for (const auto& c : cases) {
    apply_lines({c.line});
    EXPECT_EQ(is_word_banned(c.text), c.expected) << c.line << " text: [" << c.text << "]";
  }
}

// Runs each test in a fresh directory, where server.conf and server.log live.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(cwd_.entered());
    log_file_open_ = log_open("server.log");
  }
  // The log closes before cwd_ returns to the old directory and dir_ goes.
  void TearDown() override { log_close(); }

  void write_conf(const std::string& text) { std::ofstream("server.conf", std::ios::binary) << text; }

  // Runs parse_config and returns what it printed on the console.
  std::string parse_and_capture() {
    ::testing::internal::CaptureStdout();
    parse_config();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // Expects message at level in both sinks: the console always, and
  // server.log whenever the log file could be opened.
  void expect_logged(const std::string& console, const std::string& level, const std::string& message) {
    const std::string entry = level + ": " + message;
    EXPECT_NE(console.find(entry), std::string::npos) << "console: " << console;
    if (log_file_open_) {
      const std::string file = read_file("server.log");
      EXPECT_NE(file.find("] " + entry + "\n"), std::string::npos) << "server.log: " << file;
    }
  }

  ScratchDir dir_{"chat-config"};
  WorkingDirectory cwd_{dir_.path()};
  int log_file_open_ = 0;
};

TEST_F(ConfigFile, MissingFileKeepsDefaultsAndWarns) {
  config.port = 1;
  config.banned_word_count = 3;
  const std::string console = parse_and_capture();
  expect_logged(console, "WARN", "No config file found. Using defaults.");
  EXPECT_EQ(console.find("Config loaded"), std::string::npos) << console;
  EXPECT_EQ(config.port, 8888);
  EXPECT_STREQ(config.default_room, "lobby");
  EXPECT_EQ(config.max_clients, 500);
  EXPECT_EQ(config.allow_room_creation, 1);
  EXPECT_EQ(config.banned_word_count, 0);
  EXPECT_STREQ(config.motd, "");
  EXPECT_EQ(config.admin_count, 0);
  EXPECT_EQ(config.max_message_length, 1024);
  EXPECT_EQ(config.max_rooms, 100);
}

TEST_F(ConfigFile, EmptyFileReportsDefaults) {
  write_conf("");
  expect_logged(parse_and_capture(), "INFO",
                "Config loaded: port=8888 default_room=lobby max_clients=500 max_message_length=1024");
}

TEST_F(ConfigFile, AppliesLinesInOrderAndReports) {
  write_conf(
      "# settings\r\n"
      "port = 9001\r\n"
      "\r\n"
      "default_room=hall\r\n"
      "; max_clients=3\n"
      "max_clients=7\n"
      "bogus line\n"
      "max_message_length=100\n"
      "port=9002");  // no line end on the last line
  expect_logged(parse_and_capture(), "INFO",
                "Config loaded: port=9002 default_room=hall max_clients=7 max_message_length=100");
  EXPECT_STREQ(config.default_room, "hall");
}

TEST_F(ConfigFile, LongLineIsReadInPiecesOf511) {
  // 600 characters: the first 511 are "motd=" and 506 letters; the 89 after
  // them arrive as a line of their own that sets max_rooms.
  const std::string tail = "max_rooms=7" + std::string(78, 'x');
  const std::string line = "motd=" + std::string(506, 'm') + tail;
  ASSERT_EQ(line.size(), 600u);
  write_conf(line + "\nmax_clients=42\n");
  parse_and_capture();
  EXPECT_EQ(std::string(config.motd), std::string(255, 'm'));
  EXPECT_EQ(config.max_rooms, 7);
  EXPECT_EQ(config.max_clients, 42);
}

}  // namespace
