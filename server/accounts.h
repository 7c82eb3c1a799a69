// The account store: user accounts in chat.db with SHA-512 crypt passwords.
// Used by the main thread alone.
#pragma once

// Opens chat.db in the working directory, creating it when missing, and
// creates its tables and the lobby row where they do not exist. Returns 1,
// or 0 after logging "Cannot open database" or "Database error: %s"; the
// store is then closed. Changes to accounts commit at once, one per call.
int init_database();

// Creates the account with a fresh random salt. Returns 1 once the row is
// committed, or 0 when the name is taken, the store is not open, or hashing
// or storing fails; nothing is stored then and nothing is logged.
int register_user(const char* username, const char* password);

// Returns 1 when the account exists and the password hashes to its stored
// string byte for byte; 0 otherwise, also for an empty, NULL or malformed
// stored string and while the store is not open. Logs nothing.
int authenticate_user(const char* username, const char* password);

// Closes the database connection; later calls fail like an unopened store.
void close_database();
