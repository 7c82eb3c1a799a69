// The account store's owners of SQLite handles, so that a connection is closed and a statement
// finalized on every path. Each object is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <string>
#include <utility>

// Owns one connection; closes it when it goes.
class account_connection {
 public:
  account_connection() = default;
  explicit account_connection(sqlite3* handle) : handle_(handle) {}
  account_connection(account_connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  account_connection& operator=(account_connection&& other) noexcept {
    if (this != &other) {
      sqlite3_close(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~account_connection() { sqlite3_close(handle_); }

  sqlite3* get() const { return handle_; }
  std::string error() const { return handle_ ? sqlite3_errmsg(handle_) : "out of memory"; }

 private:
  sqlite3* handle_ = nullptr;
};

// Owns one prepared statement; finalizes it when it goes.
class account_statement {
 public:
  // Prepares sql on db; ok() tells whether it did (the connection's error
  // then says why not).
  account_statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &handle_, nullptr); }
  account_statement(const account_statement&) = delete;
  account_statement& operator=(const account_statement&) = delete;
  ~account_statement() { sqlite3_finalize(handle_); }

  bool ok() const { return handle_ != nullptr; }
  sqlite3_stmt* get() const { return handle_; }

  // Binds text (copied) to parameter index, from 1. Returns true when bound.
  bool bind(int index, const std::string& text) {
    return sqlite3_bind_text(handle_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  bool bind(int index, int value) { return sqlite3_bind_int(handle_, index, value) == SQLITE_OK; }

  int step() { return sqlite3_step(handle_); }

  // Column index of the current row as text; empty for NULL.
  std::string text(int index) const {
    const unsigned char* value = sqlite3_column_text(handle_, index);
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  bool is_null(int index) const { return sqlite3_column_type(handle_, index) == SQLITE_NULL; }

 private:
  sqlite3_stmt* handle_ = nullptr;
};
