// Tests of the settings: server.conf lines applied to the record with the
// warning each bad line gives, the checks before start, the reading of the
// file line by line, trim and the name and word tests.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_values.h"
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
    const bool clean = config_apply_line(line.data(), ++number, warning, sizeof warning);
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

// The numbers, flags (0, 1) and choices (their order) of config by key name.
std::int64_t number_of(const std::string& key) {
  static const std::map<std::string, std::function<std::int64_t()>> fields = {
      {"port", [] { return config.port; }},
      {"max_clients", [] { return config.max_clients; }},
      {"allow_room_creation", [] { return config.allow_room_creation; }},
      {"max_message_length", [] { return config.max_message_length; }},
      {"max_rooms", [] { return config.max_rooms; }},
      {"max_send_queue", [] { return config.max_send_queue; }},
      {"max_sessions_per_user", [] { return config.max_sessions_per_user; }},
      {"threads", [] { return config.threads; }},
      {"auth_threads", [] { return config.auth_threads; }},
      {"log_level", [] { return static_cast<std::int64_t>(config.log_level); }},
      {"socket_send_buffer", [] { return config.socket_send_buffer; }},
      {"max_send_queue_total", [] { return config.max_send_queue_total; }},
      {"require_tls", [] { return config.require_tls; }},
      {"lines_per_minute_per_address", [] { return config.lines_per_minute_per_address; }},
      {"max_sessions_per_address", [] { return config.max_sessions_per_address; }},
      {"max_pending_per_address", [] { return config.max_pending_per_address; }},
      {"max_rooms_per_user", [] { return config.max_rooms_per_user; }},
      {"registrations_per_hour", [] { return config.registrations_per_hour; }},
      {"log_addresses", [] { return config.log_addresses; }},
      {"history_lines", [] { return config.history_lines; }},
      {"history_days", [] { return config.history_days; }},
      {"store", [] { return static_cast<std::int64_t>(config.store); }},
  };
  const auto found = fields.find(key);
  if (found == fields.end()) ADD_FAILURE() << "no number field " << key;
  return found == fields.end() ? -1 : found->second();
}

const std::string& text_of(const std::string& key) {
  static const std::map<std::string, std::string server_config::*> fields = {
      {"default_room", &server_config::default_room},
      {"motd", &server_config::motd},
      {"bind_address", &server_config::bind_address},
      {"tls_cert", &server_config::tls_cert},
      {"tls_key", &server_config::tls_key},
      {"cluster_url", &server_config::cluster_url},
      {"cluster_credentials", &server_config::cluster_credentials},
      {"node_name", &server_config::node_name},
      {"postgresql_url", &server_config::postgresql_url},
  };
  return config.*fields.at(key);
}

const std::vector<std::string>& list_of(const std::string& key) {
  static const std::map<std::string, std::vector<std::string> server_config::*> fields = {
      {"banned_words", &server_config::banned_words},
      {"admins", &server_config::admins},
      {"reserved_names", &server_config::reserved_names},
  };
  return config.*fields.at(key);
}

constexpr std::int64_t MIB = 1024 * 1024;
constexpr std::int64_t GIB = 1024 * MIB;

// Lines that apply as written: the value, and no warning.
TEST(ConfigLine, GoodNumbersFlagsAndWords) {
  const struct {
    std::vector<std::string> lines;
    std::string key;
    std::int64_t expected;
  } cases[] = {
      {{}, "port", 8888},
      {{"port=9000"}, "port", 9000},
      {{"PORT = 9000"}, "port", 9000},
      {{" \t Port\t=\t 9000 \t"}, "port", 9000},
      {{"port=9000\r\n"}, "port", 9000},
      {{"port=+77"}, "port", 77},
      {{"port=1"}, "port", 1},
      {{"port=65535"}, "port", 65535},
      {{"port=1", "port=2"}, "port", 2},
      {{"# port=1"}, "port", 8888},
      {{"  ; port=1"}, "port", 8888},
      {{"\t#port=1"}, "port", 8888},
      {{""}, "port", 8888},
      {{" \r\n"}, "port", 8888},
      {{"port" + std::string(200, ' ') + "=1"}, "port", 1},
      {{"max_clients=1"}, "max_clients", 1},
      {{"max_clients=100000"}, "max_clients", 100000},
      {{"max_message_length=16"}, "max_message_length", 16},
      {{"max_message_length=1024"}, "max_message_length", 1024},
      {{"max_rooms=42"}, "max_rooms", 42},
      {{"max_rooms=100000"}, "max_rooms", 100000},
      {{"max_send_queue=65536"}, "max_send_queue", 65536},
      {{"max_send_queue=67108864"}, "max_send_queue", 67108864},
      {{"max_sessions_per_user=1"}, "max_sessions_per_user", 1},
      {{"max_sessions_per_user=100000"}, "max_sessions_per_user", 100000},
      {{"threads=1"}, "threads", 1},
      {{"Threads = 64"}, "threads", 64},
      {{"auth_threads=1"}, "auth_threads", 1},
      {{"auth_threads=64"}, "auth_threads", 64},
      {{"socket_send_buffer=16384"}, "socket_send_buffer", 16384},
      {{"socket_send_buffer=4194304"}, "socket_send_buffer", 4194304},
      {{"lines_per_minute_per_address=1"}, "lines_per_minute_per_address", 1},
      {{"lines_per_minute_per_address=100000"}, "lines_per_minute_per_address", 100000},
      {{"max_sessions_per_address=1"}, "max_sessions_per_address", 1},
      {{"max_sessions_per_address=100000"}, "max_sessions_per_address", 100000},
      {{"max_pending_per_address=1"}, "max_pending_per_address", 1},
      {{"max_pending_per_address=10000"}, "max_pending_per_address", 10000},
      {{"max_rooms_per_user=1"}, "max_rooms_per_user", 1},
      {{"max_rooms_per_user=100000"}, "max_rooms_per_user", 100000},
      {{"registrations_per_hour=1"}, "registrations_per_hour", 1},
      {{"registrations_per_hour=100000"}, "registrations_per_hour", 100000},
      {{"history_lines=0"}, "history_lines", 0},
      {{"history_lines=500"}, "history_lines", 500},
      {{"history_days=0"}, "history_days", 0},
      {{"history_days=36500"}, "history_days", 36500},
      // Beyond 32 bits, both bounds and between.
      {{"max_send_queue_total=16777216"}, "max_send_queue_total", 16 * MIB},
      {{"max_send_queue_total=68719476736"}, "max_send_queue_total", 64 * GIB},
      {{"max_send_queue_total=+4294967297"}, "max_send_queue_total", 4294967297},
      {{"allow_room_creation=0", "allow_room_creation=TRUE"}, "allow_room_creation", 1},
      {{"allow_room_creation=0", "allow_room_creation= true \r\n"}, "allow_room_creation", 1},
      {{"allow_room_creation=0", "allow_room_creation=1"}, "allow_room_creation", 1},
      {{"allow_room_creation=0", "allow_room_creation=Yes"}, "allow_room_creation", 1},
      {{"allow_room_creation=0", "allow_room_creation=on"}, "allow_room_creation", 1},
      {{"allow_room_creation=False"}, "allow_room_creation", 0},
      {{"allow_room_creation=0"}, "allow_room_creation", 0},
      {{"allow_room_creation=no"}, "allow_room_creation", 0},
      {{"allow_room_creation=OFF"}, "allow_room_creation", 0},
      {{}, "require_tls", 0},
      {{"require_tls=yes"}, "require_tls", 1},
      {{"require_tls=1", "require_tls=off"}, "require_tls", 0},
      {{}, "log_addresses", 0},
      {{"LOG_ADDRESSES=True"}, "log_addresses", 1},
      {{}, "log_level", static_cast<std::int64_t>(log_severity::debug)},
      {{"log_level=INFO"}, "log_level", static_cast<std::int64_t>(log_severity::info)},
      {{"log_level = Warn"}, "log_level", static_cast<std::int64_t>(log_severity::warn)},
      {{"log_level=error"}, "log_level", static_cast<std::int64_t>(log_severity::error)},
      {{"log_level=error", "log_level=debug"}, "log_level", static_cast<std::int64_t>(log_severity::debug)},
      {{}, "store", static_cast<std::int64_t>(store_kind::sqlite)},
      {{"store=PostgreSQL"}, "store", static_cast<std::int64_t>(store_kind::postgresql)},
      {{"store=postgresql", "store=sqlite"}, "store", static_cast<std::int64_t>(store_kind::sqlite)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_lines(c.lines), std::vector<std::string>{}) << "lines: " << joined(c.lines);
    EXPECT_EQ(number_of(c.key), c.expected) << "lines: " << joined(c.lines);
  }
}

// Each bad line gives one warning with its number, the key and the value in
// force afterwards: the earlier one, or the nearest bound of a limit.
TEST(ConfigLine, BadNumbersFlagsAndWordsWarn) {
  const std::string long_key = std::string(50, 'k');
  const struct {
    std::vector<std::string> lines;
    std::string key;
    std::int64_t expected;
    std::string warning;
  } cases[] = {
      {{"port=abc"}, "port", 8888, "server.conf line 1: port: 'abc' is not a number; using 8888"},
      {{"port=9000abc"}, "port", 8888, "server.conf line 1: port: '9000abc' is not a number; using 8888"},
      {{"port=9000 # old"}, "port", 8888, "server.conf line 1: port: '9000 # old' is not a number; using 8888"},
      {{"port=- 7"}, "port", 8888, "server.conf line 1: port: '- 7' is not a number; using 8888"},
      {{"port=+"}, "port", 8888, "server.conf line 1: port: '+' is not a number; using 8888"},
      {{"port=   "}, "port", 8888, "server.conf line 1: port: '' is not a number; using 8888"},
      {{"port=9000", "port="}, "port", 9000, "server.conf line 2: port: '' is not a number; using 9000"},
      {{"port=70000"}, "port", 8888, "server.conf line 1: port: '70000' is outside 1..65535; using 8888"},
      {{"port=-1"}, "port", 8888, "server.conf line 1: port: '-1' is outside 1..65535; using 8888"},
      {{"port=0"}, "port", 8888, "server.conf line 1: port: '0' is outside 1..65535; using 8888"},
      {{"port=99999999999999999999999"}, "port", 8888,
       "server.conf line 1: port: '99999999999999999999999' is outside 1..65535; using 8888"},
      // 2^32 + 8888 must not wrap around to a valid port.
      {{"port=4294976184"}, "port", 8888, "server.conf line 1: port: '4294976184' is outside 1..65535; using 8888"},
      {{"# a comment", "", "port=9000", "Port=70000"}, "port", 9000,
       "server.conf line 4: port: '70000' is outside 1..65535; using 9000"},
      {{"max_clients=abc"}, "max_clients", 500, "server.conf line 1: max_clients: 'abc' is not a number; using 500"},
      {{"max_clients=1e3"}, "max_clients", 500, "server.conf line 1: max_clients: '1e3' is not a number; using 500"},
      {{"max_clients=0"}, "max_clients", 1, "server.conf line 1: max_clients: '0' is outside 1..100000; using 1"},
      {{"max_clients=100001"}, "max_clients", 100000,
       "server.conf line 1: max_clients: '100001' is outside 1..100000; using 100000"},
      {{"max_clients=-99999999999"}, "max_clients", 1,
       "server.conf line 1: max_clients: '-99999999999' is outside 1..100000; using 1"},
      {{"max_message_length=15"}, "max_message_length", 16,
       "server.conf line 1: max_message_length: '15' is outside 16..1024; using 16"},
      {{"max_message_length=1025"}, "max_message_length", 1024,
       "server.conf line 1: max_message_length: '1025' is outside 16..1024; using 1024"},
      {{"max_rooms=-3"}, "max_rooms", 1, "server.conf line 1: max_rooms: '-3' is outside 1..100000; using 1"},
      {{"MAX_ROOMS=100001"}, "max_rooms", 100000,
       "server.conf line 1: max_rooms: '100001' is outside 1..100000; using 100000"},
      {{"max_send_queue=1000"}, "max_send_queue", 65536,
       "server.conf line 1: max_send_queue: '1000' is outside 65536..67108864; using 65536"},
      {{"max_send_queue=99999999999"}, "max_send_queue", 67108864,
       "server.conf line 1: max_send_queue: '99999999999' is outside 65536..67108864; using 67108864"},
      {{"max_sessions_per_user=0"}, "max_sessions_per_user", 1,
       "server.conf line 1: max_sessions_per_user: '0' is outside 1..100000; using 1"},
      {{"max_sessions_per_user=many"}, "max_sessions_per_user", 4,
       "server.conf line 1: max_sessions_per_user: 'many' is not a number; using 4"},
      {{"threads=0"}, "threads", 1, "server.conf line 1: threads: '0' is outside 1..64; using 1"},
      {{"threads=65"}, "threads", 64, "server.conf line 1: threads: '65' is outside 1..64; using 64"},
      {{"threads=8", "threads=auto"}, "threads", 8, "server.conf line 2: threads: 'auto' is not a number; using 8"},
      {{"auth_threads=0"}, "auth_threads", 1, "server.conf line 1: auth_threads: '0' is outside 1..64; using 1"},
      {{"auth_threads=1000"}, "auth_threads", 64,
       "server.conf line 1: auth_threads: '1000' is outside 1..64; using 64"},
      {{"socket_send_buffer=16383"}, "socket_send_buffer", 16384,
       "server.conf line 1: socket_send_buffer: '16383' is outside 16384..4194304; using 16384"},
      {{"socket_send_buffer=4194305"}, "socket_send_buffer", 4194304,
       "server.conf line 1: socket_send_buffer: '4194305' is outside 16384..4194304; using 4194304"},
      {{"socket_send_buffer=256k"}, "socket_send_buffer", 262144,
       "server.conf line 1: socket_send_buffer: '256k' is not a number; using 262144"},
      {{"lines_per_minute_per_address=0"}, "lines_per_minute_per_address", 1,
       "server.conf line 1: lines_per_minute_per_address: '0' is outside 1..100000; using 1"},
      {{"lines_per_minute_per_address=100001"}, "lines_per_minute_per_address", 100000,
       "server.conf line 1: lines_per_minute_per_address: '100001' is outside 1..100000; using 100000"},
      {{"max_sessions_per_address=0"}, "max_sessions_per_address", 1,
       "server.conf line 1: max_sessions_per_address: '0' is outside 1..100000; using 1"},
      {{"max_sessions_per_address=x"}, "max_sessions_per_address", 20,
       "server.conf line 1: max_sessions_per_address: 'x' is not a number; using 20"},
      {{"max_pending_per_address=0"}, "max_pending_per_address", 1,
       "server.conf line 1: max_pending_per_address: '0' is outside 1..10000; using 1"},
      {{"max_pending_per_address=10001"}, "max_pending_per_address", 10000,
       "server.conf line 1: max_pending_per_address: '10001' is outside 1..10000; using 10000"},
      {{"max_rooms_per_user=-5"}, "max_rooms_per_user", 1,
       "server.conf line 1: max_rooms_per_user: '-5' is outside 1..100000; using 1"},
      {{"max_rooms_per_user=100001"}, "max_rooms_per_user", 100000,
       "server.conf line 1: max_rooms_per_user: '100001' is outside 1..100000; using 100000"},
      {{"registrations_per_hour=0"}, "registrations_per_hour", 1,
       "server.conf line 1: registrations_per_hour: '0' is outside 1..100000; using 1"},
      {{"registrations_per_hour=10.5"}, "registrations_per_hour", 10,
       "server.conf line 1: registrations_per_hour: '10.5' is not a number; using 10"},
      {{"history_lines=-1"}, "history_lines", 0,
       "server.conf line 1: history_lines: '-1' is outside 0..500; using 0"},
      {{"history_lines=501"}, "history_lines", 500,
       "server.conf line 1: history_lines: '501' is outside 0..500; using 500"},
      {{"history_days=-1"}, "history_days", 0, "server.conf line 1: history_days: '-1' is outside 0..36500; using 0"},
      {{"history_days=36501"}, "history_days", 36500,
       "server.conf line 1: history_days: '36501' is outside 0..36500; using 36500"},
      {{"max_send_queue_total=16777215"}, "max_send_queue_total", 16 * MIB,
       "server.conf line 1: max_send_queue_total: '16777215' is outside 16777216..68719476736; using 16777216"},
      {{"max_send_queue_total=68719476737"}, "max_send_queue_total", 64 * GIB,
       "server.conf line 1: max_send_queue_total: '68719476737' is outside 16777216..68719476736; using "
       "68719476736"},
      {{"max_send_queue_total=99999999999999999999999"}, "max_send_queue_total", 64 * GIB,
       "server.conf line 1: max_send_queue_total: '99999999999999999999999' is outside 16777216..68719476736; "
       "using 68719476736"},
      {{"max_send_queue_total=-9223372036854775809"}, "max_send_queue_total", 16 * MIB,
       "server.conf line 1: max_send_queue_total: '-9223372036854775809' is outside 16777216..68719476736; "
       "using 16777216"},
      {{"max_send_queue_total=1G"}, "max_send_queue_total", 256 * MIB,
       "server.conf line 1: max_send_queue_total: '1G' is not a number; using 268435456"},
      {{"allow_room_creation=maybe"}, "allow_room_creation", 1,
       "server.conf line 1: allow_room_creation: 'maybe' is not true or false; using true"},
      {{"allow_room_creation=0", "allow_room_creation=01"}, "allow_room_creation", 0,
       "server.conf line 2: allow_room_creation: '01' is not true or false; using false"},
      {{"require_tls=sure"}, "require_tls", 0,
       "server.conf line 1: require_tls: 'sure' is not true or false; using false"},
      {{"log_addresses=on", "log_addresses="}, "log_addresses", 1,
       "server.conf line 2: log_addresses: '' is not true or false; using true"},
      {{"log_level=verbose"}, "log_level", static_cast<std::int64_t>(log_severity::debug),
       "server.conf line 1: log_level: 'verbose' is not debug, info, warn or error; using debug"},
      {{"log_level=warn", "log_level=warning"}, "log_level", static_cast<std::int64_t>(log_severity::warn),
       "server.conf line 2: log_level: 'warning' is not debug, info, warn or error; using warn"},
      {{"store=mysql"}, "store", static_cast<std::int64_t>(store_kind::sqlite),
       "server.conf line 1: store: 'mysql' is not sqlite or postgresql; using sqlite"},
      {{"store=postgresql", "store=postgres"}, "store", static_cast<std::int64_t>(store_kind::postgresql),
       "server.conf line 2: store: 'postgres' is not sqlite or postgresql; using postgresql"},
      {{"ports=1"}, "port", 8888, "server.conf line 1: unknown key 'ports'; line ignored"},
      {{long_key + "=1"}, "port", 8888,
       "server.conf line 1: unknown key '" + std::string(40, 'k') + "...'; line ignored"},
      {{"port 9000"}, "port", 8888, "server.conf line 1: no '=' in 'port 9000'; line ignored"},
      {{"=9000"}, "port", 8888, "server.conf line 1: no key before '='; line ignored"},
      {{"  =  9000"}, "port", 8888, "server.conf line 1: no key before '='; line ignored"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> warnings = apply_lines(c.lines);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << "lines: " << joined(c.lines);
    EXPECT_EQ(number_of(c.key), c.expected) << "lines: " << joined(c.lines);
  }
}

TEST(ConfigLine, TextFields) {
  const std::string room_40(40, 'r');
  const std::string long_path = "/srv/" + std::string(1000, 'p') + ".pem";
  const std::string will_not_start = "; the server will not start";
  const std::string not_cluster = "' is not nats://HOST:PORT[,nats://HOST:PORT...]" + will_not_start;
  const std::string not_node = "' is not 1..64 letters, digits, '.', '-' or '_'; using ";
  const struct {
    std::vector<std::string> lines;
    std::string key;
    std::string expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, "default_room", "lobby", {}},
      {{}, "motd", "", {}},
      {{}, "bind_address", "0.0.0.0", {}},
      {{"default_room = hall \r\n"}, "default_room", "hall", {}},
      {{"motd=Welcome all"}, "motd", "Welcome all", {}},
      {{"MOTD = a=b = c "}, "motd", "a=b = c", {}},
      {{"motd=hi # not a comment"}, "motd", "hi # not a comment", {}},
      {{"bind_address = 127.0.0.1"}, "bind_address", "127.0.0.1", {}},
      {{"bind_address=::"}, "bind_address", "::", {}},
      {{"bind_address=fd00::1:2"}, "bind_address", "fd00::1:2", {}},
      {{"Default_Room=" + room_40}, "default_room", std::string(31, 'r'),
       {"server.conf line 1: default_room: '" + room_40 + "' is longer than 31 characters; using its first 31"}},
      {{"default_room=hall", "default_room="}, "default_room", "hall",
       {"server.conf line 2: default_room has no value; using 'hall'"}},
      {{"motd=hi", "motd="}, "motd", "hi", {"server.conf line 2: motd has no value; using 'hi'"}},
      {{"motd=hi", "motd"}, "motd", "hi", {"server.conf line 2: no '=' in 'motd'; line ignored"}},
      {{"motd=" + std::string(300, 'm')}, "motd", std::string(255, 'm'),
       {"server.conf line 1: motd: '" + std::string(40, 'm') +
        "...' is longer than 255 characters; using its first 255"}},
      {{"bind_address="}, "bind_address", "0.0.0.0", {"server.conf line 1: bind_address has no value; using 0.0.0.0"}},
      // A bad address is kept: the listening socket refuses it.
      {{"bind_address=localhost"}, "bind_address", "localhost",
       {"server.conf line 1: bind_address: 'localhost' is not a numeric IPv4 or IPv6 address" + will_not_start}},
      {{"bind_address=1.2.3"}, "bind_address", "1.2.3",
       {"server.conf line 1: bind_address: '1.2.3' is not a numeric IPv4 or IPv6 address" + will_not_start}},
      // Paths and the connection string are never cut.
      {{}, "tls_cert", "", {}},
      {{"tls_cert = certs/chat.pem"}, "tls_cert", "certs/chat.pem", {}},
      {{"tls_key=" + long_path}, "tls_key", long_path, {}},
      {{"cluster_credentials=/etc/chat/node.creds"}, "cluster_credentials", "/etc/chat/node.creds", {}},
      {{"postgresql_url=host=db dbname=chat user=chat"}, "postgresql_url", "host=db dbname=chat user=chat", {}},
      {{"tls_cert=a.pem", "tls_cert="}, "tls_cert", "a.pem", {"server.conf line 2: tls_cert has no value; using 'a.pem'"}},
      {{}, "cluster_url", "", {}},
      {{"cluster_url=nats://127.0.0.1:4222"}, "cluster_url", "nats://127.0.0.1:4222", {}},
      {{"cluster_url=nats://bus-1.example:4222,nats://[::1]:1,nats://bus_2:65535"}, "cluster_url",
       "nats://bus-1.example:4222,nats://[::1]:1,nats://bus_2:65535", {}},
      {{"cluster_url=nats://bus:4222", "cluster_url="}, "cluster_url", "nats://bus:4222",
       {"server.conf line 2: cluster_url has no value; using 'nats://bus:4222'"}},
      {{}, "node_name", "", {}},  // replaced below by the host name
      {{"node_name = node-1.example_A"}, "node_name", "node-1.example_A", {}},
      {{"node_name=" + std::string(64, 'n')}, "node_name", std::string(64, 'n'), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_lines(c.lines), c.warnings) << "lines: " << joined(c.lines);
    if (c.key == "node_name" && c.lines.empty()) continue;  // see ConfigDefaults
    EXPECT_EQ(text_of(c.key), c.expected) << "lines: " << joined(c.lines);
  }

  // Forms of a bad cluster address, each kept as written (the start then
  // stops), and of a bad node name, which keeps the name before.
  const struct {
    std::string line;
    std::string warning;
  } bad[] = {
      {"cluster_url=nats://bus", "cluster_url: 'nats://bus" + not_cluster},
      {"cluster_url=nats://bus:", "cluster_url: 'nats://bus:" + not_cluster},
      {"cluster_url=tls://bus:4222", "cluster_url: 'tls://bus:4222" + not_cluster},
      {"cluster_url=NATS://bus:4222", "cluster_url: 'NATS://bus:4222" + not_cluster},
      {"cluster_url=nats://bus:0", "cluster_url: 'nats://bus:0" + not_cluster},
      {"cluster_url=nats://bus:65536", "cluster_url: 'nats://bus:65536" + not_cluster},
      {"cluster_url=nats://bus:+42", "cluster_url: 'nats://bus:+42" + not_cluster},
      {"cluster_url=nats://:4222", "cluster_url: 'nats://:4222" + not_cluster},
      {"cluster_url=nats://::1:4222", "cluster_url: 'nats://::1:4222" + not_cluster},
      {"cluster_url=nats://[bus]:4222", "cluster_url: 'nats://[bus]:4222" + not_cluster},
      {"cluster_url=nats://user:secret@bus:4222", "cluster_url: 'nats://user:secret@bus:4222" + not_cluster},
      {"cluster_url=nats://a:1, nats://b:2", "cluster_url: 'nats://a:1, nats://b:2" + not_cluster},
      {"cluster_url=nats://a:1,", "cluster_url: 'nats://a:1," + not_cluster},
      {"cluster_url=,nats://a:1", "cluster_url: ',nats://a:1" + not_cluster},
      {"cluster_url=nats://a:1/path", "cluster_url: 'nats://a:1/path" + not_cluster},
      {"node_name=node 1", "node_name: 'node 1" + not_node},
      {"node_name=node/1", "node_name: 'node/1" + not_node},
      {"node_name=n\xc3\xa9", "node_name: 'n\xc3\xa9" + not_node},
      {"node_name=" + std::string(65, 'n'), "node_name: '" + std::string(40, 'n') + "..." + not_node},
      {"node_name=", "node_name has no value; using "},
  };
  for (const auto& c : bad) {
    const std::vector<std::string> warnings = apply_lines({"node_name=before", c.line});
    const bool cluster = c.line.starts_with("cluster_url");
    const std::string expected = "server.conf line 2: " + c.warning + (cluster ? "" : "before");
    EXPECT_EQ(warnings, std::vector<std::string>{expected}) << c.line;
    if (cluster) {
      EXPECT_EQ(config.cluster_url, c.line.substr(strlen("cluster_url="))) << c.line;
    }
    EXPECT_EQ(config.node_name, "before") << c.line;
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
  const std::vector<std::string> reserved = {"admin",  "administrator", "root", "server",
                                             "system", "moderator",     "lobby"};
  const struct {
    std::vector<std::string> lines;
    std::string key;
    std::vector<std::string> expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, "banned_words", {}, {}},
      {{"banned_words=spam"}, "banned_words", {"spam"}, {}},
      {{"banned_words=a,,b"}, "banned_words", {"a", "b"}, {}},
      {{"banned_words = spam, ,scam"}, "banned_words", {"spam", "scam"}, {}},
      {{"banned_words=,a,b,"}, "banned_words", {"a", "b"}, {}},
      {{"banned_words= x ,\ty z\t"}, "banned_words", {"x", "y z"}, {}},
      {{"banned_words=a,b", "banned_words=c"}, "banned_words", {"c"}, {}},
      {{"banned_words=a,b", "banned_words=,"}, "banned_words", {}, {}},
      {{"banned_words=a,b", "banned_words= , "}, "banned_words", {}, {}},
      {{"banned_words=" + long_value}, "banned_words", fifteen, {}},
      {{"banned_words=a,b", "banned_words="}, "banned_words", {"a", "b"},
       {"server.conf line 2: banned_words has no value; keeping its 2 entries"}},
      {{"BANNED_WORDS=" + numbered_words(60)}, "banned_words", first_words(50),
       {"server.conf line 1: banned_words: more than 50 entries; using the first 50"}},
      {{"banned_words=" + numbered_words(50) + ", ,"}, "banned_words", first_words(50), {}},
      {{"banned_words=a," + std::string(40, 'x')}, "banned_words", {"a", std::string(31, 'x')},
       {"server.conf line 1: banned_words: entry '" + std::string(40, 'x') +
        "' is longer than 31 characters; using its first 31"}},
      {{}, "admins", {}, {}},
      {{"admins=alice, Bob", "admins=" + numbered_words(40)}, "admins", first_words(32),
       {"server.conf line 2: admins: more than 32 entries; using the first 32"}},
      // A list line replaces the whole default.
      {{}, "reserved_names", reserved, {}},
      {{"reserved_names = staff, ops"}, "reserved_names", {"staff", "ops"}, {}},
      {{"reserved_names=,"}, "reserved_names", {}, {}},
      {{"reserved_names="}, "reserved_names", reserved,
       {"server.conf line 1: reserved_names has no value; keeping its 7 entries"}},
      {{"reserved_names=" + numbered_words(70)}, "reserved_names", first_words(64),
       {"server.conf line 1: reserved_names: more than 64 entries; using the first 64"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_lines(c.lines), c.warnings) << "lines: " << joined(c.lines);
    EXPECT_EQ(list_of(c.key), c.expected) << "lines: " << joined(c.lines);
  }
}

TEST(ConfigLine, AdminAndReservedNames) {
  apply_lines({"admins=alice, Bob"});
  const struct {
    const char* name;
    bool admin;     // admins compare exactly
    bool reserved;  // reserved names compare without letter case
  } cases[] = {{"alice", true, false}, {"Bob", true, false}, {"Alice", false, false}, {"bob", false, false},
               {"ali", false, false},  {"", false, false},   {nullptr, false, false}, {"admin", false, true},
               {"ROOT", false, true},  {"Lobby", false, true}, {"roots", false, false}, {"adm", false, false}};
  for (const auto& c : cases) {
    const char* shown = c.name ? c.name : "(null)";
    EXPECT_EQ(is_admin_name(c.name), c.admin) << "name: " << shown;
    EXPECT_EQ(is_reserved_name(c.name), c.reserved) << "name: " << shown;
  }
  apply_lines({"reserved_names=,"});
  EXPECT_FALSE(is_reserved_name("admin"));
}

TEST(ConfigLine, WarningIsCutToItsBuffer) {
  config_set_defaults();
  char line[] = "ports=1";
  char warning[24];
  EXPECT_FALSE(config_apply_line(line, 7, warning, sizeof warning));
  EXPECT_STREQ(warning, "server.conf line 7: unk");
  char again[] = "ports=1";
  EXPECT_FALSE(config_apply_line(again, 8, nullptr, 0));
}

// Settings that each apply cleanly but cannot run together.
TEST(ConfigCheckStart, CombinationsThatStopTheStart) {
  const std::string pg = "store=postgresql";
  const std::string pg_url = "postgresql_url=host=db dbname=chat user=chat";
  const std::string password_error =
      "server.conf: postgresql_url holds a password; put it in the file that PGPASSFILE names instead";
  const struct {
    std::vector<std::string> lines;
    std::string error;  // empty: the server may start
  } cases[] = {
      {{}, ""},
      {{"tls_cert=chat.pem", "tls_key=chat.key"}, ""},
      {{"tls_cert=chat.pem"}, "server.conf: tls_cert is set but tls_key is not"},
      {{"tls_key=chat.key"}, "server.conf: tls_key is set but tls_cert is not"},
      {{"require_tls=true"}, "server.conf: require_tls is on but no tls_cert and tls_key are set"},
      {{"require_tls=true", "tls_cert=chat.pem", "tls_key=chat.key"}, ""},
      {{"require_tls=true", "tls_key=chat.key"}, "server.conf: tls_key is set but tls_cert is not"},
      {{pg}, "server.conf: store is postgresql but postgresql_url is not set"},
      {{pg, pg_url}, ""},
      {{pg, "postgresql_url=postgresql://chat@[::1]:5432/chat?sslmode=require"}, ""},
      {{pg, "postgresql_url=host=db user=chat passfile=/etc/chat/pgpass"}, ""},
      {{pg, "postgresql_url=host=db dbname=mypassword=x"}, ""},
      {{pg, "postgresql_url=host=db password=secret"}, password_error},
      {{pg, "postgresql_url=password=secret host=db"}, password_error},
      {{pg, "postgresql_url=host=db PASSWORD = secret"}, password_error},
      {{pg, "postgresql_url=postgresql://chat:secret@db/chat"}, password_error},
      {{pg, "postgresql_url=postgres://chat:secret@[::1]:5432/chat"}, password_error},
      {{pg, "postgresql_url=POSTGRESQL://chat:s%40cret@db"}, password_error},
      {{pg, "postgresql_url=postgresql://db/chat?user=chat&password=secret"}, password_error},
      {{pg, "postgresql_url=postgresql:///chat?password=secret"}, password_error},
      // A password is refused even when the store in use is another.
      {{"postgresql_url=host=db password=secret"}, password_error},
      {{"cluster_url=nats://bus:4222"},
       "server.conf: cluster_url is set but store is sqlite; the nodes of a cluster share one postgresql store"},
      {{"cluster_url=nats://bus:4222", pg, pg_url}, ""},
      {{"cluster_url=nats://bus", pg, pg_url}, "server.conf: cluster_url is not nats://HOST:PORT[,nats://HOST:PORT...]"},
  };
  for (const auto& c : cases) {
    apply_lines(c.lines);
    std::string error = "untouched";
    EXPECT_EQ(config_check_start(&error), c.error.empty()) << "lines: " << joined(c.lines);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << "lines: " << joined(c.lines);
    }
    EXPECT_EQ(config_check_start(nullptr), c.error.empty()) << "lines: " << joined(c.lines);
  }
}

TEST(ConfigDefaults, ComeFromTheMachineAndResetEverything) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int usable = CPU_COUNT(&cpus);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

  config.banned_words = {"x"};
  config.max_send_queue_total = 1;
  config_set_defaults();
  EXPECT_EQ(config.threads, usable < 16 ? usable : 16);
  EXPECT_EQ(config.node_name, is_node_name(host) ? host : "localhost");
  EXPECT_TRUE(config.banned_words.empty());
  EXPECT_EQ(config.max_send_queue_total, 256 * MIB);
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
    bool expected;
  } cases[] = {
      {"banned_words=Spam", "buy SPAM now", true},
      {"banned_words=Spam", "a spammer", true},
      {"banned_words=Spam", "spa m", false},
      {"banned_words=Spam", "spa", false},
      {"banned_words=Spam", "", false},
      {"banned_words=Spam", nullptr, false},
      {"banned_words=", "spam", false},
      {"banned_words=foo,bar", "xxBARxx", true},
      {"banned_words=bad word", "a BAD WORD here", true},
      {"banned_words=bad word", "bad  word", false},
      {"banned_words=[", "{", false},
      {"banned_words=@", "`", false},
      // The empty entry is skipped, so it no longer bans every line.
      {"banned_words=a, ,b", "xyz", false},
      {"banned_words=a, ,b", "", false},
      {"banned_words=a, ,b", "cab", true},
  };
  for (const auto& c : cases) {
    apply_lines({c.line});
    EXPECT_EQ(is_word_banned(c.text), c.expected) << c.line << " text: [" << (c.text ? c.text : "(null)") << "]";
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
    log_flush(1000);  // the log thread writes what was queued
    return ::testing::internal::GetCapturedStdout();
  }

  // Expects message at level in both sinks: the console always, and
  // server.log whenever the log file could be opened.
  void expect_logged(const std::string& console, const std::string& level, const std::string& message) {
    const std::string entry = level + ": " + message;
    EXPECT_NE(console.find(entry), std::string::npos) << "console: " << console;
    if (log_file_open_) {
      log_flush(1000);
      const std::string file = read_file("server.log");
      EXPECT_NE(file.find("] " + entry + "\n"), std::string::npos) << "server.log: " << file;
    }
  }

  // The number of WARN lines in server.log.
  size_t warn_lines() {
    log_flush(1000);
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
  config.banned_words = {"a", "b", "c"};
  const std::string console = parse_and_capture();
  expect_logged(console, "WARN", "No config file found. Using defaults.");
  EXPECT_EQ(console.find("Config loaded"), std::string::npos) << console;
  EXPECT_EQ(config.port, 8888);
  EXPECT_EQ(config.default_room, "lobby");
  EXPECT_EQ(config.max_clients, 500);
  EXPECT_TRUE(config.allow_room_creation);
  EXPECT_TRUE(config.banned_words.empty());
  EXPECT_EQ(config.motd, "");
  EXPECT_TRUE(config.admins.empty());
  EXPECT_EQ(config.max_message_length, 1024);
  EXPECT_EQ(config.max_rooms, 100);
  EXPECT_EQ(config.max_send_queue, 1048576);
  EXPECT_EQ(config.max_sessions_per_user, 4);
  EXPECT_EQ(config.bind_address, "0.0.0.0");
  EXPECT_GE(config.threads, 1);
  EXPECT_LE(config.threads, 16);
  EXPECT_EQ(config.auth_threads, 4);
  EXPECT_EQ(config.log_level, log_severity::debug);
  EXPECT_EQ(config.socket_send_buffer, 262144);
  EXPECT_EQ(config.max_send_queue_total, 268435456);
  EXPECT_EQ(config.tls_cert, "");
  EXPECT_EQ(config.tls_key, "");
  EXPECT_FALSE(config.require_tls);
  EXPECT_EQ(config.lines_per_minute_per_address, 240);
  EXPECT_EQ(config.max_sessions_per_address, 20);
  EXPECT_EQ(config.max_pending_per_address, 10);
  EXPECT_EQ(config.max_rooms_per_user, 5);
  EXPECT_EQ(config.registrations_per_hour, 10);
  EXPECT_EQ(config.reserved_names.size(), 7u);
  EXPECT_FALSE(config.log_addresses);
  EXPECT_EQ(config.history_lines, 20);
  EXPECT_EQ(config.history_days, 30);
  EXPECT_EQ(config.cluster_url, "");
  EXPECT_EQ(config.cluster_credentials, "");
  EXPECT_FALSE(config.node_name.empty());
  EXPECT_EQ(config.store, store_kind::sqlite);
  EXPECT_EQ(config.postgresql_url, "");
  EXPECT_TRUE(config_check_start(nullptr));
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
  expect_logged(console, "WARN", "server.conf line 10: max_rooms: '0' is outside 1..100000; using 1");
  expect_logged(console, "INFO", "Config loaded: port=9002 default_room=hall max_clients=7 max_message_length=100");
  EXPECT_EQ(warn_lines(), 3u);
  EXPECT_EQ(config.default_room, "hall");
}

TEST_F(ConfigFile, LongLineIsOneLine) {
  // 600 characters: what follows the first 511 is part of the message of
  // the day, not a line of its own.
  const std::string line = "motd=" + std::string(506, 'm') + "port=4242" + std::string(80, 'x');
  ASSERT_EQ(line.size(), 600u);
  write_conf(line + "\nmax_clients=42\n");
  const std::string console = parse_and_capture();
  EXPECT_EQ(config.motd, std::string(255, 'm'));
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
  EXPECT_EQ(config.motd, std::string(255, 'm'));
  EXPECT_EQ(config.port, 8888);
  EXPECT_EQ(config.max_rooms, 7);
}

}  // namespace
