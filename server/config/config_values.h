// Server settings: what the files of server/config share among themselves:
// letter-case helpers and the tests of the values that have a form of their
// own. Not for other parts of the server.
#pragma once

#include <cstdint>

constexpr std::int64_t MIB = 1024 * 1024;

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True if a and b are equal, ASCII letters compared without case.
inline bool ascii_equal_nocase(const char* a, const char* b) {
  while (*a && *b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
    ++a;
    ++b;
  }
  return *a == *b;
}

// True if text is a numeric IPv4 or IPv6 address.
bool is_numeric_address(const char* text);

// True if text is one or more nats://HOST:PORT separated by commas, without
// blanks: HOST a host name (letters, digits, '.', '-', '_'), an IPv4 address or an IPv6 address in brackets,
// PORT 1..65535. Credentials never go into the address.
bool is_cluster_url(const char* text);

// True if text is 1..NODE_NAME_LENGTH ASCII letters, digits, '.', '-' or '_'.
bool is_node_name(const char* text);

// True if a libpq connection string holds a password: a "password" keyword
// (as keyword=value or as a URI parameter) or a URI with user:password@.
bool holds_clear_password(const char* url);
