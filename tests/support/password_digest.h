// Test support: the password word a real client sends for a password.
#pragma once

#include <string>

// The lowercase hexadecimal SHA-256 digest of password's bytes (64
// characters), as the chat client sends it; distinct passwords give distinct
// words. Pure; any thread.
std::string digest_of(const std::string& password);
