// The chat layer's persistence over the chat store: history lines go to the
// batching writer, kept rooms and offline messages to the store on the
// account pool, never on a loop. Any thread. The writes of rooms and
// offline messages run one at a time in the order they were asked for: a
// user's burst of messages for someone away is kept (and answered) in the
// order sent, and a room's later change is never overtaken by an earlier one.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "auth/work_pool.h"
#include "chat/persistence.h"
#include "store/chat_store.h"
#include "store/history_writer.h"

class store_bridge final : public chat_persistence {
 public:
  // store and pool outlive the bridge. The writer starts at once.
  store_bridge(chat_store& store, work_pool& pool);
  ~store_bridge() override;

  void line_said(const std::string& room_name, const history_entry& entry) override;
  void room_gone(const std::string& room_name) override;
  void room_kept(const room_record& record) override;
  void room_changed(const room_record& record) override;
  void room_deleted(const std::string& room_name) override;
  void keep_offline(const std::string& recipient, const waiting_message& message,
                    std::function<void(offline_outcome)> done) override;
  void take_offline(const std::string& recipient,
                    std::function<void(std::vector<waiting_message>)> done) override;

  // At start: every kept room with its latest lines (at most history_lines).
  std::vector<std::pair<room_record, std::vector<history_entry>>> kept_rooms(int history_lines);
  // Hourly: lines older than days (0 keeps them) and offline messages past their time go.
  void prune(int days);
  // Writes out what waits (at most a bounded time) and stops the writer.
  void stop();

 private:
  // Queues job behind every write asked for before it; one pool job at a
  // time runs the queue. Any thread.
  void write_in_order(std::function<void()> job);
  void writes_run();  // on the pool: runs queued writes until none is left

  chat_store& store_;
  work_pool& pool_;
  history_writer writer_;
  std::mutex writes_mutex_;                   // guards writes_ and writes_running_
  std::deque<std::function<void()>> writes_;  // writes not yet run, oldest first
  bool writes_running_ = false;               // a pool job is running (or about to run) writes_
};
