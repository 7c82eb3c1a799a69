/*
 * Hashes the password with SHA-256 in one call and writes each digest byte as two hexadecimal
 * digits, high half first: 0x5e gives '5', then 'e'.
 */
#include "password_digest.h"

#include <openssl/evp.h>

#include <array>

std::string digest_of(const std::string& password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return std::string();  // an empty word: every handshake with it is refused
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string word;
  for (unsigned int i = 0; i < size; ++i) {
    word += hex[digest[i] >> 4];
    word += hex[digest[i] & 0xf];
  }
  return word;
}
