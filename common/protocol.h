// Sizes and texts of the chat protocol, and the handshake grammar.
#pragma once

#include <cstddef>

constexpr int MAX_CLIENTS = 500;          // client slots, searched from entry 0
constexpr int MAX_ROOMS = 100;            // entries of the room table, lobby included
constexpr size_t NAME_SIZE = 32;          // user and room names: 31 characters and NUL
constexpr size_t ROOM_PASSWORD_SIZE = 64; // room passwords: 63 characters and NUL
constexpr size_t HANDSHAKE_RECV_SIZE = 105;  // a handshake line without its "\n"
constexpr size_t SESSION_RECV_SIZE = 1024;   // one receive of a session line
// "[room] sender: text\n" and its NUL, for the longest names and text.
constexpr size_t CHAT_LINE_SIZE = 1 + (NAME_SIZE - 1) + 2 + (NAME_SIZE - 1) + 2 + SESSION_RECV_SIZE + 2;

constexpr char LOBBY_NAME[] = "lobby";

// Handshake replies.
constexpr char REPLY_INVALID_FORMAT[] =
    "Invalid format. Use: LOGIN username password or REGISTER username password\n";
constexpr char REPLY_INVALID_COMMAND[] = "Invalid command. Use LOGIN or REGISTER\n";
constexpr char REPLY_REGISTERED[] = "Registration successful. Please login.\n";
constexpr char REPLY_REGISTER_FAILED[] = "Registration failed. Username may already exist.\n";
constexpr char REPLY_REGISTER_ERROR[] = "Registration failed. Please try again later.\n";
constexpr char REPLY_AUTH_OK[] = "Authentication successful\n";
constexpr char REPLY_AUTH_FAILED[] = "Authentication failed: Invalid credentials\n";
constexpr char REPLY_LOGIN_ERROR[] = "Login failed. Please try again later.\n";
constexpr char REPLY_REGISTER_TOO_MANY[] =
    "Registration failed. Too many registrations from your address; try later.\n";
constexpr char REPLY_TOO_MANY_CONNECTIONS[] = "Too many connections from your address\n";
constexpr char REPLY_SERVER_FULL[] = "Server is full\n";
constexpr char REPLY_TOO_MANY_SESSIONS[] = "Too many sessions for this user\n";
// A user's last line when the server stops, so that a client can tell a
// restart from a lost network.
constexpr char REPLY_SHUTTING_DOWN[] = "Server is shutting down\n";

// Session texts.
constexpr char FMT_GREETING[] = "Welcome, %s! You are in room %s\n";
constexpr char FMT_MOTD[] = "MOTD: %s\n";
constexpr char REPLY_TOO_LONG[] = "Your message is too long and was discarded.\n";
constexpr char FMT_JOINED[] = "You joined room: %s\n";
constexpr char REPLY_JOIN_FAILED[] = "Could not join room. It might be private or full.\n";
constexpr char REPLY_ROOMS_HEADER[] = "Available Rooms:\n";
constexpr char FMT_ROOM_LINE[] = "- %s (Members: %d)\n";
constexpr char REPLY_BANNED[] = "Your message contains banned words and was not sent.\n";
constexpr char REPLY_RATE_LIMIT[] = "Rate limit exceeded. Please wait.\n";

// Texts carried as chat lines of the user concerned.
constexpr char FMT_CHAT_LINE[] = "[%s] %s: %s\n";
constexpr char FMT_JOINED_CHAT[] = "%s joined the chat";
constexpr char FMT_JOINED_ROOM[] = "%s joined the room";
constexpr char FMT_LEFT_ROOM[] = "%s left the room";
constexpr char FMT_LEFT_CHAT[] = "%s left the chat";

// Command replies.
constexpr char FMT_ACTION_LINE[] = "[%s] * %s %s\n";  // room, sender, text of "/me"
constexpr char FMT_MEMBERS_HEADER[] = "Members of %s (%d): ";
constexpr char FMT_MEMBERS_LEFT_OUT[] = "... and %d more\n";
constexpr char FMT_UNKNOWN_COMMAND[] =
    "Unknown command: %s. Commands: /join <room> [password], /part, /rooms, /who, /msg <name> <text>, "
    "/me <text>, /topic [text], /keep, /delroom <room>, /op <name>, /deop <name>, "
    "/kick <name> [reason], /ban <name>, /unban <name>, /mute <name> <minutes>\n";
constexpr char REPLY_USAGE_JOIN[] = "Usage: /join <room> [password]\n";
constexpr char REPLY_USAGE_MSG[] = "Usage: /msg <name> <text>\n";
constexpr char REPLY_USAGE_ME[] = "Usage: /me <text>\n";

// Rooms that remember, and their moderation. Every text that begins with
// "*** " is the server's own: a user's line always begins with "[room] ".
constexpr char FMT_ROOM_LINE_PRIVATE[] = "- %s (Members: %d) (private)\n";
constexpr char FMT_INVALID_ROOM_NAME[] = "Invalid room name\n";
constexpr char REPLY_TOO_MANY_ROOMS[] = "You have created too many rooms\n";
constexpr char FMT_HISTORY_HEADER[] = "History of %s:\n";
constexpr char REPLY_HISTORY_END[] = "End of history\n";
constexpr char FMT_HISTORY_LINE[] = "[%s] [%s] %s: %s\n";
constexpr char FMT_HISTORY_ACTION[] = "[%s] [%s] * %s %s\n";
constexpr char FMT_TOPIC_ON_JOIN[] = "Topic: %s\n";
constexpr char FMT_ROOM_KEPT[] = "*** Room %s is kept\n";
constexpr char FMT_ROOM_DELETED[] = "*** Room %s deleted\n";
constexpr char FMT_ROOM_DELETED_BY[] = "*** Room %s was deleted by %s\n";
constexpr char FMT_TOPIC_IS[] = "*** Topic of %s: %s\n";
constexpr char FMT_NO_TOPIC[] = "*** No topic is set for %s\n";
constexpr char FMT_TOPIC_SET[] = "*** %s set the topic: %s\n";
constexpr char REPLY_TOPIC_TOO_LONG[] = "Topic too long (at most 200 bytes)\n";
constexpr char FMT_NOW_OPERATOR[] = "*** %s is now an operator of %s\n";
constexpr char FMT_NO_LONGER_OPERATOR[] = "*** %s is no longer an operator of %s\n";
constexpr char FMT_YOU_WERE_REMOVED[] = "*** You were removed from %s by %s: %s\n";
constexpr char FMT_WAS_REMOVED[] = "*** %s was removed from %s by %s: %s\n";
constexpr char REPLY_NO_REASON[] = "no reason given";
constexpr char FMT_IS_BANNED[] = "*** %s is banned from %s\n";
constexpr char FMT_NO_LONGER_BANNED[] = "*** %s is no longer banned from %s\n";
constexpr char FMT_YOU_ARE_BANNED[] = "You are banned from %s\n";
constexpr char FMT_YOU_ARE_MUTED[] = "You are muted for %d more minutes\n";
constexpr char FMT_IS_MUTED[] = "*** %s is muted for %d minutes\n";
constexpr char FMT_NOT_ALLOWED[] = "You may not do that in %s\n";
constexpr char REPLY_ALREADY_IN_LOBBY[] = "You are already in lobby\n";
constexpr char FMT_NOT_IN_ROOM[] = "%s is not in %s\n";
constexpr char FMT_NO_SUCH_ROOM[] = "No room named %s\n";
constexpr char REPLY_USAGE_KICK[] = "Usage: /kick <name> [reason]\n";
constexpr char REPLY_USAGE_NAME[] = "Usage: /op, /deop, /ban or /unban <name>\n";
constexpr char REPLY_USAGE_MUTE[] = "Usage: /mute <name> <minutes> (1 to 10080)\n";
constexpr char REPLY_USAGE_DELROOM[] = "Usage: /delroom <room>\n";
constexpr size_t TOPIC_MAX = 200;  // bytes of a room topic

// Private-message texts.
constexpr char FMT_PM_FROM[] = "[PM from %s]: %s\n";
constexpr char FMT_PM_TO[] = "[PM to %s]: %s\n";
constexpr char FMT_PM_NOT_FOUND[] = "User '%s' not found or offline.\n";
constexpr char FMT_PM_OFFLINE[] = "[PM to %s (offline; delivered at their next login)]: %s\n";
constexpr char FMT_TOO_MANY_WAITING[] = "%s has too many waiting messages; not kept\n";
constexpr char FMT_PM_NOT_KEPT[] = "Could not keep the message for %s; please try again later.\n";
constexpr char FMT_PM_WAITING[] = "[PM from %s at %s]: %s\n";

// Command words: the first word of a session line, letters compared
// without case.
constexpr char CMD_JOIN[] = "/join";
constexpr char CMD_ROOMS[] = "/rooms";
constexpr char CMD_WHO[] = "/who";
constexpr char CMD_MSG[] = "/msg";
constexpr char CMD_ME[] = "/me";
constexpr char CMD_PART[] = "/part";
constexpr char CMD_TOPIC[] = "/topic";
constexpr char CMD_KEEP[] = "/keep";
constexpr char CMD_DELROOM[] = "/delroom";
constexpr char CMD_OP[] = "/op";
constexpr char CMD_DEOP[] = "/deop";
constexpr char CMD_KICK[] = "/kick";
constexpr char CMD_BAN[] = "/ban";
constexpr char CMD_UNBAN[] = "/unban";
constexpr char CMD_MUTE[] = "/mute";

// White space of the C locale, decided without the locale so that bytes of
// 128 and above are never taken for it.
inline int is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the next white-space-separated word at *cursor into out (out_size
// bytes, always terminated, empty when no word is left) and moves the cursor
// past the whole word. A longer word is cut to out_size-1 characters, or
// refused when strict. Returns 1 when a word was stored, 0 when none was left
// or a strict word did not fit.
int read_word(const char** cursor, char* out, size_t out_size, int strict);

enum handshake_command { HANDSHAKE_OTHER = 0, HANDSHAKE_REGISTER, HANDSHAKE_LOGIN };

// The three words of a handshake line.
struct handshake {
  char command[10];   // at most 9 characters
  char username[32];  // at most 31 characters
  char password[65];  // at most 64 characters: the SHA-256 digest in hexadecimal
};

// Scans a NUL-terminated handshake line as three white-space-separated words.
// Returns 1 and fills out when all three are present and fit their fields (a
// password word of at most 64 characters); returns 0 (the invalid-format
// reply) otherwise. Anything after the password word is ignored.
int parse_handshake(const char* line, handshake* out);

// Which command a scanned handshake names; the comparison is exact.
handshake_command handshake_command_of(const handshake* h);

constexpr size_t USERNAME_MIN = 3;   // characters of the shortest name REGISTER accepts
constexpr size_t USERNAME_MAX = 31;  // characters of the longest

// The rule for new accounts, user_name_is_valid of common/names.h: 3 to 31
// ASCII letters, digits and underscores. Returns 1 when name follows it.
// LOGIN does not apply it: accounts made before it keep working.
int is_valid_username(const char* name);
