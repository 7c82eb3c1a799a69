// Owners for SQLite handles and the few helpers every SQLite store file
// uses: a connection, a prepared statement, an immediate transaction. None
// of them locks: the caller holds the mutex of the connection it uses.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite_closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using sqlite_connection = std::unique_ptr<sqlite3, sqlite_closer>;  // closes on every path

// One prepared statement, finalized when it goes.
class sqlite_statement {
 public:
  // Prepares sql on db; ok() tells whether that worked.
  sqlite_statement(sqlite3* db, const char* sql);
  ~sqlite_statement() { sqlite3_finalize(handle_); }
  sqlite_statement(const sqlite_statement&) = delete;
  sqlite_statement& operator=(const sqlite_statement&) = delete;

  bool ok() const { return handle_ != nullptr; }
  sqlite3_stmt* get() const { return handle_; }

  // Bind to the 1-based parameter; false when binding fails. Texts are
  // copied by SQLite, so the caller's buffer may go at once.
  bool bind(int index, std::string_view text);
  bool bind(int index, std::int64_t value);

  int step() { return sqlite3_step(handle_); }  // SQLITE_ROW, SQLITE_DONE or an error
  // Steps once and expects SQLITE_DONE, the end of a statement without rows.
  bool run() { return step() == SQLITE_DONE; }
  // Makes the statement ready for new bindings and steps.
  void reset() {
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
  }

  std::string column_text(int column) const;  // "" for NULL
  std::int64_t column_int(int column) const { return sqlite3_column_int64(handle_, column); }

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// BEGIN IMMEDIATE on construction, so that the busy wait applies to taking
// the write lock and no transaction has to give up half way; ROLLBACK when it
// goes without commit().
class sqlite_transaction {
 public:
  explicit sqlite_transaction(sqlite3* db);
  ~sqlite_transaction();
  sqlite_transaction(const sqlite_transaction&) = delete;
  sqlite_transaction& operator=(const sqlite_transaction&) = delete;

  bool begun() const { return begun_; }
  bool commit();  // false when COMMIT failed; the transaction is then rolled back

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

// Runs one or more fixed statements; false on the first failure.
bool sqlite_exec(sqlite3* db, const char* sql);

// Logs ERROR "Database error: chat store: <what>: <SQLite's text>".
void sqlite_log_failure(sqlite3* db, const char* what);
