// Tests of the settings: server.conf lines applied to the record with the
// warning each bad line gives, the reading of the file line by line, trim
// and the banned-word test.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "scratch_dir.h"

namespace {

// Applies lines in order to fresh defaults, numbered from 1, and returns
// the warnings they gave, one entry per line that gave one.
std::vector<std::string> apply_lines(const std::vector<std::string>& lines) {
  config_set_defaults();
  std::vector<std::string> warnings;
  int number = 0;
  for (const std::string& text : lines) {
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    char warning[CONFIG_WARNING_SIZE];
    memset(warning, 'x', sizeof warning);
    const int clean = config_apply_line(line.data(), ++number, warning, sizeof warning);
    EXPECT_EQ(clean, warning[0] == '\0') << "[" << text << "] warned: " << warning;
    if (!clean) warnings.push_back(warning);
  }
  return warnings;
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

std::vector<std::string> first_words(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string("w").append(std::to_string(i)));
  return out;
}

const auto port = &server_config::port;
const auto max_clients = &server_config::max_clients;
const auto max_length = &server_config::max_message_length;
const auto max_rooms = &server_config::max_rooms;
const auto max_queue = &server_config::max_send_queue;
const auto max_sessions = &server_config::max_sessions_per_user;
const auto allow = &server_config::allow_room_creation;

// Lines that apply as written: the value, and no warning.
TEST(ConfigLine, GoodNumbersAndFlags) {
  const struct {
    std::vector<std::string> lines;
    int server_config::*field;
    int expected;
  } cases[] = {
      {{}, port, 8888},
      {{"port=9000"}, port, 9000},
      {{"PORT = 9000"}, port, 9000},
      {{" \t Port\t=\t 9000 \t"}, port, 9000},
      {{"port=9000\r\n"}, port, 9000},
      {{"port=+77"}, port, 77},
      {{"port=1"}, port, 1},
      {{"port=65535"}, port, 65535},
      {{"port=1", "port=2"}, port, 2},
      {{"# port=1"}, port, 8888},
      {{"  ; port=1"}, port, 8888},
      {{"\t#port=1"}, port, 8888},
      {{""}, port, 8888},
      {{" \r\n"}, port, 8888},
      {{"port" + std::string(200, ' ') + "=1"}, port, 1},
      {{"max_clients=1"}, max_clients, 1},
      {{"max_clients=500"}, max_clients, 500},
      {{"max_message_length=16"}, max_length, 16},
      {{"max_message_length=1024"}, max_length, 1024},
      {{"max_rooms=42"}, max_rooms, 42},
      {{"max_send_queue=65536"}, max_queue, 65536},
      {{"max_send_queue=67108864"}, max_queue, 67108864},
      {{"max_sessions_per_user=1"}, max_sessions, 1},
      {{"max_sessions_per_user=500"}, max_sessions, 500},
      {{"allow_room_creation=0", "allow_room_creation=TRUE"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation= true \r\n"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation=1"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation=Yes"}, allow, 1},
      {{"allow_room_creation=0", "allow_room_creation=on"}, allow, 1},
      {{"allow_room_creation=False"}, allow, 0},
      {{"allow_room_creation=0"}, allow, 0},
      {{"allow_room_creation=no"}, allow, 0},
      {{"allow_room_creation=OFF"}, allow, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_lines(c.lines), std::vector<std::string>{}) << "lines: " << joined(c.lines);
    EXPECT_EQ(config.*c.field, c.expected) << "lines: " << joined(c.lines);
  }
}

// Each bad line gives one warning with its number, the key and the value in
// force afterwards: the earlier one, or the nearest bound of a limit.
TEST(ConfigLine, BadNumbersAndFlagsWarn) {
  const std::string long_key = std::string(50, 'k');
  const struct {
    std::vector<std::string> lines;
    int server_config::*field;
    int expected;
    std::string warning;
  } cases[] = {
      {{"port=abc"}, port, 8888, "server.conf line 1: port: 'abc' is not a number; using 8888"},
      {{"port=9000abc"}, port, 8888, "server.conf line 1: port: '9000abc' is not a number; using 8888"},
      {{"port=9000 # old"}, port, 8888, "server.conf line 1: port: '9000 # old' is not a number; using 8888"},
      {{"port=- 7"}, port, 8888, "server.conf line 1: port: '- 7' is not a number; using 8888"},
      {{"port=+"}, port, 8888, "server.conf line 1: port: '+' is not a number; using 8888"},
      {{"port=   "}, port, 8888, "server.conf line 1: port: '' is not a number; using 8888"},
      {{"port=9000", "port="}, port, 9000, "server.conf line 2: port: '' is not a number; using 9000"},
      {{"port=70000"}, port, 8888, "server.conf line 1: port: '70000' is outside 1..65535; using 8888"},
      {{"port=-1"}, port, 8888, "server.conf line 1: port: '-1' is outside 1..65535; using 8888"},
      {{"port=0"}, port, 8888, "server.conf line 1: port: '0' is outside 1..65535; using 8888"},
      {{"port=99999999999999999999999"}, port, 8888,
       "server.conf line 1: port: '99999999999999999999999' is outside 1..65535; using 8888"},
      {{"# a comment", "", "port=9000", "Port=70000"}, port, 9000,
       "server.conf line 4: port: '70000' is outside 1..65535; using 9000"},
      {{"max_clients=abc"}, max_clients, 500, "server.conf line 1: max_clients: 'abc' is not a number; using 500"},
      {{"max_clients=1e3"}, max_clients, 500, "server.conf line 1: max_clients: '1e3' is not a number; using 500"},
      {{"max_clients=0"}, max_clients, 1, "server.conf line 1: max_clients: '0' is outside 1..500; using 1"},
      {{"max_clients=501"}, max_clients, 500, "server.conf line 1: max_clients: '501' is outside 1..500; using 500"},
      {{"max_clients=-99999999999"}, max_clients, 1,
       "server.conf line 1: max_clients: '-99999999999' is outside 1..500; using 1"},
      {{"max_message_length=15"}, max_length, 16,
       "server.conf line 1: max_message_length: '15' is outside 16..1024; using 16"},
      {{"max_message_length=1025"}, max_length, 1024,
       "server.conf line 1: max_message_length: '1025' is outside 16..1024; using 1024"},
      {{"max_rooms=-3"}, max_rooms, 1, "server.conf line 1: max_rooms: '-3' is outside 1..100; using 1"},
      {{"MAX_ROOMS=101"}, max_rooms, 100, "server.conf line 1: max_rooms: '101' is outside 1..100; using 100"},
      {{"max_send_queue=1000"}, max_queue, 65536,
       "server.conf line 1: max_send_queue: '1000' is outside 65536..67108864; using 65536"},
      {{"max_send_queue=99999999999"}, max_queue, 67108864,
       "server.conf line 1: max_send_queue: '99999999999' is outside 65536..67108864; using 67108864"},
      {{"max_sessions_per_user=0"}, max_sessions, 1,
       "server.conf line 1: max_sessions_per_user: '0' is outside 1..500; using 1"},
      {{"max_sessions_per_user=many"}, max_sessions, 4,
       "server.conf line 1: max_sessions_per_user: 'many' is not a number; using 4"},
      {{"allow_room_creation=maybe"}, allow, 1,
       "server.conf line 1: allow_room_creation: 'maybe' is not true or false; using true"},
      {{"allow_room_creation=0", "allow_room_creation=01"}, allow, 0,
       "server.conf line 2: allow_room_creation: '01' is not true or false; using false"},
      {{"ports=1"}, port, 8888, "server.conf line 1: unknown key 'ports'; line ignored"},
      {{long_key + "=1"}, port, 8888,
       "server.conf line 1: unknown key '" + std::string(40, 'k') + "...'; line ignored"},
      {{"port 9000"}, port, 8888, "server.conf line 1: no '=' in 'port 9000'; line ignored"},
      {{"=9000"}, port, 8888, "server.conf line 1: no key before '='; line ignored"},
      {{"  =  9000"}, port, 8888, "server.conf line 1: no key before '='; line ignored"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> warnings = apply_lines(c.lines);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << "lines: " << joined(c.lines);
    EXPECT_EQ(config.*c.field, c.expected) << "lines: " << joined(c.lines);
  }
}

TEST(ConfigLine, TextFields) {
  const std::string room_40(40, 'r');
  const struct {
    std::vector<std::string> lines;
    std::string room;
    std::string motd;
    std::string address;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, "lobby", "", "0.0.0.0", {}},
      {{"default_room = hall \r\n"}, "hall", "", "0.0.0.0", {}},
      {{"motd=Welcome all"}, "lobby", "Welcome all", "0.0.0.0", {}},
      {{"MOTD = a=b = c "}, "lobby", "a=b = c", "0.0.0.0", {}},
      {{"motd=hi # not a comment"}, "lobby", "hi # not a comment", "0.0.0.0", {}},
      {{"bind_address = 127.0.0.1"}, "lobby", "", "127.0.0.1", {}},
      {{"bind_address=::"}, "lobby", "", "::", {}},
      {{"bind_address=fd00::1:2"}, "lobby", "", "fd00::1:2", {}},
      {{"Default_Room=" + room_40}, std::string(31, 'r'), "", "0.0.0.0",
       {"server.conf line 1: default_room: '" + room_40 + "' is longer than 31 characters; using its first 31"}},
      {{"default_room=hall", "default_room="}, "hall", "", "0.0.0.0",
       {"server.conf line 2: default_room has no value; using 'hall'"}},
      {{"motd=hi", "motd="}, "lobby", "hi", "0.0.0.0", {"server.conf line 2: motd has no value; using 'hi'"}},
      {{"motd=hi", "motd"}, "lobby", "hi", "0.0.0.0", {"server.conf line 2: no '=' in 'motd'; line ignored"}},
      {{"motd=" + std::string(300, 'm')}, "lobby", std::string(255, 'm'), "0.0.0.0",
       {"server.conf line 1: motd: '" + std::string(40, 'm') +
        "...' is longer than 255 characters; using its first 255"}},
      {{"bind_address="}, "lobby", "", "0.0.0.0", {"server.conf line 1: bind_address has no value; using 0.0.0.0"}},
      // A bad address is kept: the listening socket refuses it.
      {{"bind_address=localhost"}, "lobby", "", "localhost",
       {"server.conf line 1: bind_address: 'localhost' is not a numeric IPv4 or IPv6 address; the server will not "
        "start"}},
      {{"bind_address=1.2.3"}, "lobby", "", "1.2.3",
       {"server.conf line 1: bind_address: '1.2.3' is not a numeric IPv4 or IPv6 address; the server will not "
        "start"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_lines(c.lines), c.warnings) << "lines: " << joined(c.lines);
    EXPECT_EQ(std::string(config.default_room), c.room) << "lines: " << joined(c.lines);
    EXPECT_EQ(std::string(config.motd), c.motd) << "lines: " << joined(c.lines);
    EXPECT_EQ(std::string(config.bind_address), c.address) << "lines: " << joined(c.lines);
  }
}

TEST(ConfigLine, ListsReplaceSplitAndSkipEmptyEntries) {
  // Fifteen words of 30 characters: a line of any length is taken whole.
  std::string long_value;
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) {
    if (i) long_value += ',';
    long_value.append(30, static_cast<char>('a' + i));
    fifteen.push_back(std::string(30, static_cast<char>('a' + i)));
  }
  const struct {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, {}, {}},
      {{"banned_words=spam"}, {"spam"}, {}},
      {{"banned_words=a,,b"}, {"a", "b"}, {}},
      {{"banned_words = spam, ,scam"}, {"spam", "scam"}, {}},
      {{"banned_words=,a,b,"}, {"a", "b"}, {}},
      {{"banned_words= x ,\ty z\t"}, {"x", "y z"}, {}},
      {{"banned_words=a,b", "banned_words=c"}, {"c"}, {}},
      {{"banned_words=a,b", "banned_words=,"}, {}, {}},
      {{"banned_words=a,b", "banned_words= , "}, {}, {}},
      {{"banned_words=" + long_value}, fifteen, {}},
      {{"banned_words=a,b", "banned_words="}, {"a", "b"},
       {"server.conf line 2: banned_words has no value; keeping its 2 entries"}},
      {{"BANNED_WORDS=" + numbered_words(60)}, first_words(50),
       {"server.conf line 1: banned_words: more than 50 entries; using the first 50"}},
      {{"banned_words=" + numbered_words(50) + ", ,"}, first_words(50), {}},
      {{"banned_words=a," + std::string(40, 'x')}, {"a", std::string(31, 'x')},
       {"server.conf line 1: banned_words: entry '" + std::string(40, 'x') +
        "' is longer than 31 characters; using its first 31"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_lines(c.lines), c.warnings) << "lines: " << joined(c.lines);
    EXPECT_EQ(banned_list(), c.expected) << "lines: " << joined(c.lines);
  }

  EXPECT_EQ(apply_lines({"admins=alice, Bob", "admins=" + numbered_words(40)}),
            std::vector<std::string>{"server.conf line 2: admins: more than 32 entries; using the first 32"});
  EXPECT_EQ(admin_list(), first_words(32));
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

TEST(ConfigLine, WarningIsCutToItsBuffer) {
  config_set_defaults();
  char line[] = "ports=1";
  char warning[24];
  EXPECT_EQ(config_apply_line(line, 7, warning, sizeof warning), 0);
  EXPECT_STREQ(warning, "server.conf line 7: unk");
  char again[] = "ports=1";
  EXPECT_EQ(config_apply_line(again, 8, nullptr, 0), 0);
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
      // The empty entry is skipped, so it no longer bans every line.
      {"banned_words=a, ,b", "xyz", 0},
      {"banned_words=a, ,b", "", 0},
      {"banned_words=a, ,b", "cab", 1},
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

  // The number of WARN lines in server.log.
  size_t warn_lines() {
    const std::string file = read_file("server.log");
    size_t count = 0;
    for (size_t at = file.find("] WARN: "); at != std::string::npos; at = file.find("] WARN: ", at + 1)) ++count;
    return count;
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
  EXPECT_EQ(config.max_send_queue, 1048576);
  EXPECT_EQ(config.max_sessions_per_user, 4);
  EXPECT_STREQ(config.bind_address, "0.0.0.0");
}

TEST_F(ConfigFile, EmptyFileReportsDefaults) {
  write_conf("");
  expect_logged(parse_and_capture(), "INFO",
                "Config loaded: port=8888 default_room=lobby max_clients=500 max_message_length=1024");
}

// Comments and blank lines count in the line numbers, and each bad line
// gives exactly one WARN line while the good ones around it apply.
TEST_F(ConfigFile, AppliesLinesInOrderWarnsByLineNumberAndReports) {
  write_conf(
      "# settings\r\n"
      "port = 9001\r\n"
      "\r\n"
      "default_room=hall\r\n"
      "; max_clients=3\n"
      "max_clients=7\n"
      "bogus line\n"
      "max_message_length=100\n"
      "port=abc\n"
      "max_rooms=0\n"
      "port=9002");  // no line end on the last line
  const std::string console = parse_and_capture();
  expect_logged(console, "WARN", "server.conf line 7: no '=' in 'bogus line'; line ignored");
  expect_logged(console, "WARN", "server.conf line 9: port: 'abc' is not a number; using 9001");
  expect_logged(console, "WARN", "server.conf line 10: max_rooms: '0' is outside 1..100; using 1");
  expect_logged(console, "INFO", "Config loaded: port=9002 default_room=hall max_clients=7 max_message_length=100");
  EXPECT_EQ(warn_lines(), 3u);
  EXPECT_STREQ(config.default_room, "hall");
}

TEST_F(ConfigFile, LongLineIsOneLine) {
  // 600 characters: what follows the first 511 is part of the message of
  // the day, not a line of its own.
  const std::string line = "motd=" + std::string(506, 'm') + "port=4242" + std::string(80, 'x');
  ASSERT_EQ(line.size(), 600u);
  write_conf(line + "\nmax_clients=42\n");
  const std::string console = parse_and_capture();
  EXPECT_EQ(std::string(config.motd), std::string(255, 'm'));
  EXPECT_EQ(config.port, 8888);
  EXPECT_EQ(config.max_clients, 42);
  expect_logged(console, "WARN",
                "server.conf line 1: motd: '" + std::string(40, 'm') +
                    "...' is longer than 255 characters; using its first 255");
  EXPECT_EQ(warn_lines(), 1u);
}

TEST_F(ConfigFile, LineBeyondTheReadBufferIsCutNotSplit) {
  write_conf("motd=" + std::string(5000, 'm') + "port=4242\nmax_rooms=7\n");
  const std::string console = parse_and_capture();
  expect_logged(console, "WARN", "server.conf line 1: longer than 4095 characters; the rest is ignored");
  EXPECT_EQ(std::string(config.motd), std::string(255, 'm'));
  EXPECT_EQ(config.port, 8888);
  EXPECT_EQ(config.max_rooms, 7);
}

}  // namespace
