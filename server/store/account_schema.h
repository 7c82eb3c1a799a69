// The schema of chat.db as the account store needs it, checked and brought
// up to date in place at start. Called by accounts_open on the main thread.
#pragma once

#include <sqlite3.h>

#include <string>

// Runs PRAGMA quick_check on db, switches it to WAL, creates the tables and
// the lobby row where missing, checks the users table's columns and adds
// the look-alike and whole-digest columns, the unique skeleton index and the
// skeletons of rows that have none. Returns true, or false with *cause set
// to why not (SQLite's text, the check's first complaint, or the missing
// column). Rows whose skeleton another row has already (look-alikes stored
// before the rule) keep none; their names stay taken through that row.
bool account_schema_prepare(sqlite3* db, std::string* cause);
