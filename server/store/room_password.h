// Room passwords as SHA-512 crypt strings: making one and checking one.
// Pure functions, safe from any thread; each costs one crypt (milliseconds),
// so keep them off the event loops.
#pragma once

#include <string>
#include <string_view>

// The SHA-512 crypt string of password with a fresh 16-character salt from
// the kernel's random source and the method's default rounds: "$6$<salt>$<hash>".
// Empty when no random bytes can be had or crypt fails.
std::string room_password_hash(std::string_view password);

// True when password hashes to `hash`, a string made by room_password_hash.
// False for an empty or malformed hash, and for a password holding a NUL.
bool room_password_hash_matches(std::string_view password, std::string_view hash);

// True when text has the form of a SHA-512 crypt string: "$6$", a salt of
// 1..16 characters of the crypt alphabet, "$" and 86 hash characters (an
// optional "rounds=N$" after the method). Anything else could be a password
// in clear and is never stored.
bool is_sha512_crypt(std::string_view text);
