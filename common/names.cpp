// The name rules: which user and room names are accepted, and which user
// names count as one another's look-alikes.
#include "common/names.h"

#include "common/utf8.h"

#include <cstdint>

namespace {

// Decided without the locale, so that no byte of 128 and above passes.
bool is_user_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char skeleton_of(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (c == '0') return 'o';
  if (c == '1' || c == 'i') return 'l';
  return c;
}

bool is_control(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// ASCII and Unicode white space, and U+180E, which once was.
bool is_blank(uint32_t code) {
  return code == 0x20 || code == 0xA0 || code == 0x1680 || code == 0x180E ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x202F || code == 0x205F || code == 0x3000;
}

// Signs that show nothing or turn the direction of what follows, so that a
// name holding them could pose as another or reorder a line around it.
bool is_invisible(uint32_t code) {
  return (code >= 0x200B && code <= 0x200F) || code == 0x2028 || code == 0x2029 ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x2064) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0x061C || code == 0xFEFF;
}

}  // namespace

bool user_name_is_valid(std::string_view name) {
  if (name.size() < USER_NAME_MIN || name.size() > USER_NAME_MAX) return false;
  for (char c : name) {
    if (!is_user_name_character(c)) return false;
  }
  return true;
}

std::string user_name_skeleton(std::string_view name) {
  std::string skeleton(name);
  for (char& c : skeleton) c = skeleton_of(c);
  return skeleton;
}

bool user_name_is_reserved(std::string_view name, const std::vector<std::string>& reserved) {
  const std::string skeleton = user_name_skeleton(name);
  for (const std::string& entry : reserved) {
    if (user_name_skeleton(entry) == skeleton) return true;
  }
  return false;
}

const std::vector<std::string>& default_reserved_names() {
  static const std::vector<std::string> names = {"admin",     "administrator", "root", "server",
                                                 "system",    "moderator",     "lobby"};
  return names;
}

bool password_is_digest(std::string_view word) {
  if (word.size() != PASSWORD_DIGEST_SIZE) return false;
  for (char c : word) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool room_name_is_valid(std::string_view name) {
  size_t code_points = 0;
  while (!name.empty()) {
    uint32_t code = 0;
    const size_t length = utf8_decode(name, &code);
    if (length == 0 || is_control(code) || is_blank(code) || is_invisible(code)) return false;
    if (++code_points > ROOM_NAME_MAX) return false;
    name.remove_prefix(length);
  }
  return code_points >= 1;
}
