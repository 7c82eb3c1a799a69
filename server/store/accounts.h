// The account store: user accounts in chat.db with SHA-512 crypt passwords.
// Used by the main thread alone.
#pragma once

// Opens chat.db in the working directory, creating it with mode 0600 when
// missing (an existing file keeps its mode), and creates its tables and the
// lobby row where they do not exist. Returns 1, or 0 after logging ERROR
// "Cannot open database chat.db: <cause>" or "Database error: chat.db:
// <cause>"; the store is then closed. Changes to accounts commit at once,
// one per call.
int init_database();

// Creates the account with a fresh random salt. Returns 1 once the row is
// committed, 0 when the name is taken (nothing logged), or -1 after logging
// ERROR "Registration of <name> failed: <cause>" for every other failure: the
// store is not open, locked, full or broken, or hashing fails. Nothing is
// stored unless it returns 1. Applies no rule to the name.
int register_user(const char* username, const char* password);

// Returns 1 when the account exists and the password hashes to its stored
// string byte for byte; 0 otherwise, also for an empty, NULL or malformed
// stored string and while the store is not open. A name without a usable
// stored string costs the same crypt as one with it. Logs nothing.
int authenticate_user(const char* username, const char* password);

// Closes the database connection; later calls fail like an unopened store.
void close_database();
