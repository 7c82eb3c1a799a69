// Checks user names and passwords locally and computes the password digest.
#include "dialogue/credentials.h"

#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

namespace {

constexpr size_t username_min = 3;
constexpr size_t username_max = 31;
constexpr size_t password_min = 8;
constexpr size_t password_max = 63;
constexpr size_t sha256_bytes = 32;

// The C-locale classes by hand, so that no locale and no byte above 127 can
// change the answer.
int is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
int is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

int validate_username(const char* name) {
  if (!name) return 0;
  size_t len = strnlen(name, username_max + 1);
  if (len < username_min || len > username_max) return 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!is_upper(c) && !is_lower(c) && !is_digit(c) && c != '_') return 0;
  }
  return 1;
}

int validate_password(const char* password) {
  if (!password) return 0;
  size_t len = strnlen(password, password_max + 1);
  if (len < password_min || len > password_max) return 0;
  int has_upper = 0, has_lower = 0, has_digit = 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(password[i]);
    has_upper |= is_upper(c);
    has_lower |= is_lower(c);
    has_digit |= is_digit(c);
  }
  return has_upper && has_lower && has_digit;
}

void hash_password(const char* password, char* out, size_t out_size) {
  if (out_size == 0) return;
  out[0] = '\0';
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) {
    fputs("Error creating hash context\n", stderr);
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  int ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(context, password, strlen(password)) == 1 &&
           EVP_DigestFinal_ex(context, digest, &digest_len) == 1;
  EVP_MD_CTX_free(context);
  // A half-made digest would be a wrong password: better none at all.
  if (!ok || digest_len != sha256_bytes || out_size < 2 * sha256_bytes + 1) return;
  for (unsigned int i = 0; i < digest_len; ++i) {
    snprintf(out + 2 * i, 3, "%02x", digest[i]);
  }
}
