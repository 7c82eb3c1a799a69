// The account store: user accounts in chat.db with SHA-512 crypt passwords.
// Thread-safe: each call borrows a SQLite connection that no other thread
// uses meanwhile (one per concurrent caller, kept for reuse), so the auth
// pool's threads check and create accounts side by side. Every connection
// waits up to 2 s for a lock (busy time-out); the file is in WAL mode and
// each registration is one transaction, committed before its answer.
#pragma once

#include <string>
#include <vector>

constexpr int ACCOUNTS_BUSY_TIMEOUT_MS = 2000;  // how long a call waits for a lock

enum class account_result {
  ok,               // registered, or the password is right, or the name exists
  bad_credentials,  // LOGIN: no such account, or a wrong password
  name_taken,       // REGISTER: the name, a look-alike of it or a reserved name
  store_error,      // the store could not answer: reason says why (SQLite's text)
};

// The start check, on the main thread before any other call: opens chat.db
// in the working directory (creating it with mode 0600 when missing; an
// existing file keeps its mode; later calls use the same file whatever the
// working directory then is), runs PRAGMA quick_check, switches it to WAL,
// creates the tables and the lobby row where missing, checks that the users
// table has its columns username, password and role, and adds, in place,
// what look-alike names and whole digests need (columns skeleton and
// password_chars, a unique index on skeleton, the skeletons of existing
// rows). Returns true, or false with *error (may be null) holding the line
// to log as ERROR: "Cannot open database chat.db: <cause>" or "Database
// error: chat.db: <cause>"; the store is then closed. Logs nothing itself.
bool accounts_open(std::string* error);

// Closes the store: connections that are lent out close when given back,
// and every later call fails with store_error until accounts_open.
void accounts_close();

// Creates the account name with a fresh random salt and the crypt of the
// whole password word. Refuses, as name_taken, a name whose skeleton
// (user_name_skeleton of common/names.h) is that of an existing account or
// of an entry of reserved: of two racing REGISTERs of look-alike names one
// wins, as the skeleton is unique in the table. store_error for every other
// failure (locked, full, broken, no random bytes, hashing failed) with
// *reason (may be null) set; nothing is stored then. Applies neither the
// user name rule nor the digest rule: the caller does. A word shorter than
// 64 characters is stored as accounts were before (its crypt is the same
// whether it is cut to 63 or not).
account_result accounts_register(const std::string& name, const std::string& password,
                                 const std::vector<std::string>& reserved, std::string* reason);

// Checks password for the account name (compared exactly). ok when it hashes
// to the stored string; bad_credentials for a wrong password, an unknown
// name, or a stored string nobody can log in with, each after one crypt of
// the same cost, so that the answer time does not tell which names exist;
// store_error when the store cannot be read, with *reason (may be null) set:
// then it is no failed password. *known (may be null) tells whether the name
// has an account (for the throttle; false on store_error). An account
// stored from the first 63 characters of its word is checked against those
// 63 and, once the check passes with a longer word, stored again from the
// whole word (a failure of that update is logged as WARN and the login
// stands).
account_result accounts_authenticate(const std::string& name, const std::string& password, bool* known,
                                     std::string* reason);

// ok with *exists (may be null) telling whether name has an account
// (compared exactly), or store_error with *reason (may be null) set.
account_result accounts_exists(const std::string& name, bool* exists, std::string* reason);

// The calls of the accept loop that is being replaced, kept until it goes.
// init_database: accounts_open, logging its ERROR; 1 or 0.
int init_database();
// register_user: accounts_register without reserved names; 1 registered, 0
// taken, -1 after logging ERROR "Registration of <name> failed: <cause>".
int register_user(const char* username, const char* password);
// authenticate_user: 1 for ok; 0 otherwise (a store error logged as ERROR).
int authenticate_user(const char* username, const char* password);
// close_database: accounts_close.
void close_database();
