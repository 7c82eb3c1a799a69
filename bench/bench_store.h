// The server's account store made by the benchmark before the server starts,
// so that thousands of users need no REGISTER (one crypt each) to exist.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Creates path (mode 0600) as the server's chat.db: its three tables, the
// lobby row, and one account per name whose stored string is the SHA-512
// crypt of BENCH_DIGEST (its first 63 characters, what the server keeps
// of a password), the digest the benchmark's users log in with. All
// accounts share one salt: the server still computes one crypt per LOGIN.
// Returns 1, or 0 with a reason in error.
int store_create(const char* path, const std::vector<std::string>& names, char* error,
                 size_t error_size);
