// Fuzz target: the dispatch of a received session line, the two words of
// "/join" and the logged form of a line, checked against a plain reading of
// the same rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "chat/commands.h"
#include "common/protocol.h"
#include "chat/session.h"

namespace {

int is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The expected word at *cursor: cut to size-1 characters, the cursor moved
// past the whole word.
void expected_word(const char** cursor, char* out, size_t size) {
  const char* p = *cursor;
  while (*p && is_blank(*p)) ++p;
  size_t kept = 0;
  while (*p && !is_blank(*p)) {
    if (kept + 1 < size) out[kept++] = *p;
    ++p;
  }
  if (size > 0) out[kept] = '\0';
  *cursor = p;
}

// Command words compare without case (ASCII letters only).
void check_kind(const char* line) {
  const session_line_kind kind = classify_session_line(line);
  session_line_kind expected = SESSION_CHAT;
  if (line[0] == '/') {
    std::string word(line, strcspn(line, " \t\n\v\f\r"));
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const struct {
      const char* word;
      session_line_kind kind;
    } table[] = {{CMD_JOIN, SESSION_JOIN},   {CMD_ROOMS, SESSION_ROOMS},     {CMD_WHO, SESSION_WHO},
                 {CMD_MSG, SESSION_MSG},     {CMD_ME, SESSION_ME},           {CMD_PART, SESSION_PART},
                 {CMD_TOPIC, SESSION_TOPIC}, {CMD_KEEP, SESSION_KEEP},       {CMD_DELROOM, SESSION_DELROOM},
                 {CMD_OP, SESSION_OP},       {CMD_DEOP, SESSION_DEOP},       {CMD_KICK, SESSION_KICK},
                 {CMD_BAN, SESSION_BAN},     {CMD_UNBAN, SESSION_UNBAN},     {CMD_MUTE, SESSION_MUTE}};
    expected = SESSION_UNKNOWN;
    for (const auto& entry : table) {
      if (word == entry.word) expected = entry.kind;
    }
  }
  if (kind != expected) abort();
}

// The logged form: for "/join" and "/msg" the first two words and " ***"
// when more follows, else the line; at most out_size-1 bytes of it.
void check_log_form(const char* line, size_t out_size) {
  std::string expected = line;
  session_line_kind kind = classify_session_line(line);
  if (kind == SESSION_JOIN || kind == SESSION_MSG) {
    const char* cursor = line;
    char word[SESSION_RECV_SIZE + 1];
    expected.clear();
    for (int w = 0; w < 2; ++w) {
      expected_word(&cursor, word, sizeof word);
      if (word[0] == '\0') break;
      if (w > 0) expected += ' ';
      expected += word;
    }
    expected_word(&cursor, word, sizeof word);
    if (word[0] != '\0') expected += " ***";
  }
  if (out_size == 0) return;
  expected = expected.substr(0, out_size - 1);
  std::unique_ptr<char[]> out(new char[out_size]);
  size_t length = command_log_form(line, out.get(), out_size);
  if (length != expected.size() || expected != out.get()) abort();
}

// Both words into buffers of exactly the given sizes, so that a write past
// a field is caught, compared with the expected reading.
void check_join(const char* args, size_t room_size, size_t password_size) {
  std::unique_ptr<char[]> room(new char[room_size]);
  std::unique_ptr<char[]> password(new char[password_size]);
  memset(room.get(), 0x5a, room_size);
  memset(password.get(), 0x5a, password_size);
  if (parse_join_arguments(args, room.get(), room_size, password.get(), password_size) != 1) {
    abort();
  }

  char want_room[SESSION_RECV_SIZE + 1];
  char want_password[SESSION_RECV_SIZE + 1];
  const char* cursor = args;
  expected_word(&cursor, want_room, room_size);
  expected_word(&cursor, want_password, password_size);
  if (room_size > 0 && strcmp(room.get(), want_room) != 0) abort();
  if (password_size > 0 && strcmp(password.get(), want_password) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks small field sizes besides the session's own.
  const size_t small_size = data[0] % 8;
  ++data;
  --size;

  // As one receive leaves it: at most 1024 bytes and a NUL.
  char line[SESSION_RECV_SIZE + 1];
  const size_t length = size < SESSION_RECV_SIZE ? size : SESSION_RECV_SIZE;
  memcpy(line, data, length);
  line[length] = '\0';

  check_kind(line);
  check_log_form(line, SESSION_RECV_SIZE + 1);
  check_log_form(line, small_size + 1);
  const char* args = line;
  if (classify_session_line(line) == SESSION_JOIN) args = command_arguments(line);
  check_join(args, NAME_SIZE, ROOM_PASSWORD_SIZE);
  check_join(args, small_size, small_size + 1);
  char room[NAME_SIZE] = "x";
  char password[ROOM_PASSWORD_SIZE] = "x";
  if (parse_join_arguments(nullptr, room, sizeof room, password, sizeof password) != 1) abort();
  if (room[0] != '\0' || password[0] != '\0') abort();
  return 0;
}
