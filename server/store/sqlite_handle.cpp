// SQLite statement and transaction owners and the store's failure log line.
#include "store/sqlite_handle.h"

#include <cstdio>

#include "log/log.h"

namespace {
constexpr size_t FAILURE_LINE_SIZE = 256;  // one ERROR line of the store and its NUL
}

sqlite_statement::sqlite_statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &handle_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
  }
}

bool sqlite_statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  return sqlite3_bind_text(handle_, index, text.data() ? text.data() : "",
                           static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool sqlite_statement::bind(int index, std::int64_t value) {
  return sqlite3_bind_int64(handle_, index, value) == SQLITE_OK;
}

std::string sqlite_statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(handle_, column);
  if (!text) return "";
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(handle_, column)));
}

sqlite_transaction::sqlite_transaction(sqlite3* db) : db_(db) {
  begun_ = sqlite_exec(db, "BEGIN IMMEDIATE");
}

sqlite_transaction::~sqlite_transaction() {
  if (begun_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool sqlite_transaction::commit() {
  if (!begun_ || done_) return false;
  if (!sqlite_exec(db_, "COMMIT")) return false;  // the destructor rolls back
  done_ = true;
  return true;
}

bool sqlite_exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void sqlite_log_failure(sqlite3* db, const char* what) {
  char line[FAILURE_LINE_SIZE];
  snprintf(line, sizeof line, "Database error: chat store: %s: %s", what,
           db ? sqlite3_errmsg(db) : "no connection");
  server_log("ERROR", line);
}
