// Fuzz target: the dispatch of a received session line and the two words
// of "/join ", checked against a plain reading of the same rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol.h"
#include "session.h"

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

void check_kind(const char* line) {
  const session_line_kind kind = classify_session_line(line);
  session_line_kind expected = SESSION_CHAT;
  if (strncmp(line, CMD_JOIN, strlen(CMD_JOIN)) == 0) {
    expected = SESSION_JOIN;
  } else if (strcmp(line, CMD_ROOMS) == 0) {
    expected = SESSION_ROOMS;
  }
  if (kind != expected) abort();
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
  const char* args = line;
  if (classify_session_line(line) == SESSION_JOIN) args = line + strlen(CMD_JOIN);
  check_join(args, NAME_SIZE, ROOM_PASSWORD_SIZE);
  check_join(args, small_size, small_size + 1);
  char room[NAME_SIZE] = "x";
  char password[ROOM_PASSWORD_SIZE] = "x";
  if (parse_join_arguments(nullptr, room, sizeof room, password, sizeof password) != 1) abort();
  if (room[0] != '\0' || password[0] != '\0') abort();
  return 0;
}
