// Test support for the chat store tests: a fresh directory with a chat.db,
// the store opened on it, and a second connection of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "store/sqlite_chat_store.h"

// Every row that sql yields on the file at path, each as its columns joined
// by "|", NULL as "<null>". Read through a connection of its own, so it sees
// only what the store has committed.
inline std::vector<std::string> query_rows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      if (i) row += '|';
      row += text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Runs statements on the file at path through a connection of the test's own.
inline void execute_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// A directory of its own with chat.db in it; open() (re)opens the store.
class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // Opens the store on chat.db, closing the one open before.
  sqlite_chat_store& open() {
    store_.reset();
    store_ = sqlite_chat_store::open(db_path());
    EXPECT_NE(store_, nullptr);
    return *store_;
  }
  void close() { store_.reset(); }

  std::string db_path() const { return dir_.file("chat.db"); }
  std::vector<std::string> query(const std::string& sql) const { return query_rows(db_path(), sql); }

  ScratchDir dir_{"chat-store"};
  std::unique_ptr<sqlite_chat_store> store_;
};
