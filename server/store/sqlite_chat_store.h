// The chat store on SQLite: kept rooms, history and offline messages in
// chat.db, beside the account store's users table.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "store/chat_store.h"
#include "store/sqlite_handle.h"

// Two connections to the same file, each behind its own mutex: `main` for
// rooms, offline messages, history reads and pruning; `writer` for
// history_write alone, so that a batch of history never waits for a room
// call and the other way round (WAL lets reads run beside the one writer).
// Both run in WAL mode with synchronous=NORMAL: a committed transaction
// survives the process being killed (only a power cut may lose the last
// ones), busy_timeout 2000 ms, and foreign_keys off (see sqlite_schema.cpp).
// Every public call takes the mutex of the connection it uses, for the
// length of the call; it is safe from any thread, and none calls another.
class sqlite_chat_store final : public chat_store {
  struct open_key {  // lets only open() construct
    explicit open_key() = default;
  };

 public:
  // Opens path, creating it with mode 0600 when missing (an existing file
  // keeps its mode), sets up both connections and upgrades the schema in
  // place. Returns null after logging ERROR with the cause.
  // Call once at start; the store is closed when the pointer goes.
  static std::unique_ptr<sqlite_chat_store> open(const std::string& path);

  sqlite_chat_store(open_key, sqlite_connection main, sqlite_connection writer);

  bool history_write(std::span<const history_step> steps,
                     history_commit_fence* fence = nullptr) override;
  store_result history_recent(std::string_view room, int count,
                              std::vector<history_line>* out) override;
  store_result history_prune(store_time before) override;

  store_result room_keep(const kept_room& room) override;
  store_result room_find(std::string_view name, kept_room* out) override;
  store_result room_list(std::vector<kept_room>* out) override;
  store_result room_delete(std::string_view name) override;
  store_result room_set_topic(std::string_view name, std::string_view topic) override;
  store_result room_add_operator(std::string_view name, std::string_view user) override;
  store_result room_remove_operator(std::string_view name, std::string_view user) override;
  store_result room_add_ban(std::string_view name, std::string_view user) override;
  store_result room_remove_ban(std::string_view name, std::string_view user) override;
  bool room_password_matches(std::string_view name, std::string_view password) override;

  store_result offline_store(const offline_message& message) override;
  store_result offline_take(std::string_view recipient, store_time now,
                            std::vector<offline_message>* out) override;
  store_result offline_prune(store_time now) override;

 private:
  // Adds or removes (user) in one of the name lists of a kept room, by table.
  store_result room_list_change(const char* table, bool add, std::string_view name,
                                std::string_view user);
  // True when a kept room has that key; -1 on failure. main_mutex_ held.
  int room_exists_locked(const std::string& key);

  std::mutex main_mutex_;      // guards main_ and every statement on it
  sqlite_connection main_;
  // The WAL hook of writer_: stores the WAL's size in pages after a commit.
  static int wal_pages_record(void* pages, sqlite3* db, const char* name, int count);

  std::mutex writer_mutex_;    // guards writer_ and writer_wal_pages_
  sqlite_connection writer_;
  int writer_wal_pages_ = 0;   // the WAL's size after the writer's last commit
};
