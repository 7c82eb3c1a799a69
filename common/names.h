// The rules for user and room names, and the look-alike form of a user name
// that tells whether two names could pass for each other. Pure functions of
// their arguments: callable from every thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t USER_NAME_MIN = 3;    // characters of the shortest name REGISTER accepts
constexpr size_t USER_NAME_MAX = 31;   // characters of the longest
constexpr size_t ROOM_NAME_MAX = 31;   // code points of the longest room name
constexpr size_t PASSWORD_DIGEST_SIZE = 64;  // hexadecimal digits of a SHA-256 digest

// The rule for new accounts: 3 to 31 ASCII letters, digits and underscores,
// decided without the locale, so that no name can pose as a part of a chat
// line, a command or a terminal control. LOGIN does not apply it: accounts
// made before it keep working.
bool user_name_is_valid(std::string_view name);

// The look-alike form of a user name: ASCII letters in lower case, then "0"
// read as "o", and "1" and "i" read as "l"; every other byte as it is. Two
// names are taken for each other exactly when their skeletons are equal.
// This is the smallest such rule that holds both "equal without case"
// ("ALICE", "alice") and the look-alike pairs ("aIice", "al1ce", "ALlCE"):
// as "I" is "i" without case and looks like "l", "i" and "l" must fall
// together for one key to stand for all of them. So "aiice" is taken once
// "alice" is.
std::string user_name_skeleton(std::string_view name);

// True when name has the skeleton of an entry of reserved (the operator's
// list of names nobody may register; entries compared the same way).
bool user_name_is_reserved(std::string_view name, const std::vector<std::string>& reserved);

// The names reserved when server.conf names none.
const std::vector<std::string>& default_reserved_names();

// The password word a REGISTER must carry: the client's SHA-256 digest of
// the password, exactly 64 hexadecimal digits (either case).
bool password_is_digest(std::string_view word);

// The rule for room names: valid UTF-8 of 1 to 31 code points, none of them
// a control character (C0, DEL, C1), a blank (ASCII or Unicode white
// space) or an invisible or direction-steering one (U+200B..U+200F, U+2028,
// U+2029, U+202A..U+202E, U+2060..U+2064, U+2066..U+2069, U+061C, U+FEFF).
// Code points, not bytes, are counted, so that a name in any script gets the
// same 31 signs; such a name takes up to 124 bytes.
bool room_name_is_valid(std::string_view name);
