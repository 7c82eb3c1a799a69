// The account store: user accounts in chat.db with SHA-512 crypt passwords.
// Used by the main thread alone.
#pragma once

// Opens chat.db in the working directory and creates its tables. Returns 1,
// or 0 after logging "Cannot open database" or "Database error: %s".
int init_database();

// Creates the account. Returns 1, or 0 when the name is taken or storing fails.
int register_user(const char* username, const char* password);

// Returns 1 when the account exists and the password matches its stored string.
int authenticate_user(const char* username, const char* password);

// Closes the database connection; later calls fail like an unopened store.
void close_database();
