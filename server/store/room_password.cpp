// Room passwords: SHA-512 crypt strings through libxcrypt's crypt_r.
#include "store/room_password.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr size_t SALT_LENGTH = 16;     // characters of salt in a new setting
constexpr size_t HASH_LENGTH = 86;     // characters of a SHA-512 crypt hash
constexpr char METHOD[] = "$6$";
constexpr char ROUNDS[] = "rounds=";
constexpr char CRYPT_ALPHABET[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool is_crypt_char(char c) { return c != '\0' && std::strchr(CRYPT_ALPHABET, c) != nullptr; }

bool all_crypt_chars(std::string_view text) {
  for (char c : text)
    if (!is_crypt_char(c)) return false;
  return true;
}

// Fills buffer with `size` random bytes; false when the kernel has none.
bool random_bytes(unsigned char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

// crypt_r on a work area of its own: crypt_data is tens of kilobytes, too
// big for a thread's stack to hold comfortably, and must not be shared.
std::string crypt_string(const std::string& password, const std::string& setting) {
  auto area = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password.c_str(), setting.c_str(), area.get());
  // crypt marks a failure with a string that starts with "*".
  std::string result = (hashed && hashed[0] != '*') ? hashed : "";
  explicit_bzero(area.get(), sizeof *area);
  return result;
}

// A copy of the password that is wiped when it goes, so that the clear text
// does not linger in freed heap memory.
struct wiped_string {
  std::string text;
  explicit wiped_string(std::string_view from) : text(from) {}
  ~wiped_string() { explicit_bzero(text.data(), text.size()); }
  wiped_string(const wiped_string&) = delete;
  wiped_string& operator=(const wiped_string&) = delete;
};

}  // namespace

bool is_sha512_crypt(std::string_view text) {
  if (!text.starts_with(METHOD)) return false;
  text.remove_prefix(sizeof METHOD - 1);
  if (text.starts_with(ROUNDS)) {
    const size_t end = text.find('$');
    if (end == std::string_view::npos || end == sizeof ROUNDS - 1) return false;
    for (char c : text.substr(sizeof ROUNDS - 1, end - (sizeof ROUNDS - 1)))
      if (c < '0' || c > '9') return false;
    text.remove_prefix(end + 1);
  }
  const size_t salt_end = text.find('$');
  if (salt_end == std::string_view::npos || salt_end == 0 || salt_end > SALT_LENGTH) return false;
  const std::string_view salt = text.substr(0, salt_end);
  const std::string_view hash = text.substr(salt_end + 1);
  return all_crypt_chars(salt) && hash.size() == HASH_LENGTH && all_crypt_chars(hash);
}

std::string room_password_hash(std::string_view password) {
  unsigned char bytes[SALT_LENGTH];
  if (!random_bytes(bytes, sizeof bytes)) return "";
  std::string setting = METHOD;
  // 64 characters of alphabet: six bits of each random byte.
  for (unsigned char byte : bytes) setting += CRYPT_ALPHABET[byte & 0x3f];
  const wiped_string clear(password);
  if (clear.text.find('\0') != std::string::npos) return "";
  return crypt_string(clear.text, setting);
}

bool room_password_hash_matches(std::string_view password, std::string_view hash) {
  if (!is_sha512_crypt(hash)) return false;
  const wiped_string clear(password);
  // crypt reads up to the NUL: a password with one inside would match its prefix.
  if (clear.text.find('\0') != std::string::npos) return false;
  const std::string stored(hash);
  const std::string hashed = crypt_string(clear.text, stored);
  return !hashed.empty() && hashed == stored;
}
