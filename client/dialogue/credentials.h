// The local rules for user names and passwords, and the password digest sent in their place.
#pragma once

#include <cstddef>

// Room for the digest text: 64 lowercase hexadecimal characters and a NUL.
constexpr size_t digest_text_size = 65;

// Returns 1 when name (may be null) has 3 to 31 characters, each a C-locale
// letter, digit or "_"; 0 otherwise. No output.
int validate_username(const char* name);

// Returns 1 when password (may be null) has 8 to 63 bytes among which at least
// one uppercase letter, one lowercase letter and one digit; 0 otherwise. Other
// bytes count towards the length only. No output.
int validate_password(const char* password);

// Writes the SHA-256 digest of password's bytes into out as lowercase
// hexadecimal and a NUL, never more than out_size bytes and never more than
// 64 characters. out is left empty (with a line on standard error when no
// digest context can be had) when the digest cannot be computed or does not fit.
void hash_password(const char* password, char* out, size_t out_size);
