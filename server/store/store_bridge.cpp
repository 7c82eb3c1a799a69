// Between the chat layer's records and the store's.
#include "store/store_bridge.h"

#include <ctime>

#include "log/log.h"
#include "store/accounts.h"

namespace {

// Copies field by field; only the password field changes its name. A field added to either struct
// must be added here and in to_record, or it is lost on the way to or from the store.
kept_room to_kept(const room_record& record) {
  kept_room room;
  room.name = record.name;
  room.owner = record.owner;
  room.is_private = record.is_private;
  room.password_hash = record.password_crypt;
  room.topic = record.topic;
  room.operators = record.operators;
  room.bans = record.bans;
  room.created = record.created;
  return room;
}

room_record to_record(const kept_room& room) {
  room_record record;
  record.name = room.name;
  record.owner = room.owner;
  record.is_private = room.is_private;
  record.password_crypt = room.password_hash;
  record.topic = room.topic;
  record.operators = room.operators;
  record.bans = room.bans;
  record.created = room.created;
  return record;
}

}  // namespace

// Keeps references to the store and the pool, so both must outlive the bridge.
store_bridge::store_bridge(chat_store& store, work_pool& pool) : store_(store), pool_(pool), writer_(store) {}

store_bridge::~store_bridge() { stop(); }

// Runs jobs one at a time in the order given, though the pool may have many threads:
// writes_running_ allows a single writes_run. Of three jobs queued in a row, the first submits the
// runner and the other two, if it is still busy, only join the queue.
void store_bridge::write_in_order(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(writes_mutex_);
    writes_.push_back(std::move(job));
    if (writes_running_) return;
    writes_running_ = true;
  }
  if (pool_.submit([this] { writes_run(); })) return;
  // A full or stopped pool: the writes wait for the next one that gets in.
  std::lock_guard<std::mutex> lock(writes_mutex_);
  // Left true, it would make each later call return early, and no queued write would run again.
  writes_running_ = false;
}

void store_bridge::writes_run() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(writes_mutex_);
      // The empty check and the clearing of the flag share one lock, so a job pushed at this
      // moment is either seen here or finds the flag false and submits a new runner.
      if (writes_.empty()) {
        writes_running_ = false;
        return;
      }
      // The job is moved out and run without the mutex, so callers can go on queueing while it
      // works.
      job = std::move(writes_.front());
      writes_.pop_front();
    }
    // One failed write must not stop the ones behind it.
    try {
      job();
    } catch (...) {
      server_log("ERROR", "A chat store write failed with an exception");
    }
  }
}

// History goes to writer_ and not through write_in_order, so it has no fixed order against the
// queued room writes.
void store_bridge::line_said(const std::string& room_name, const history_entry& entry) {
  history_line line;
  line.room = room_name;
  line.sender = entry.sender;
  line.text = entry.text;
  line.time = entry.time;
  line.kind = entry.action ? history_kind::action : history_kind::chat;
  writer_.append(std::move(line));
}

void store_bridge::room_gone(const std::string& room_name) { writer_.forget_room(room_name); }

void store_bridge::room_kept(const room_record& record) {
  kept_room room = to_kept(record);
  write_in_order([this, room] {
    // Only a failure is logged; a room that exists already or is refused passes silently.
    if (store_.room_keep(room) == store_result::failed) server_log("ERROR", ("Cannot keep room " + room.name).c_str());
  });
}

// The whole record is written again: topic, operators and bans as they are.
void store_bridge::room_changed(const room_record& record) {
  kept_room room = to_kept(record);
  write_in_order([this, room] {
    kept_room stored;
    // Checked inside the job, so a room_kept queued earlier has already run. A room that is not
    // kept is left alone.
    if (store_.room_find(room.name, &stored) != store_result::ok) return;
    store_.room_set_topic(room.name, room.topic);
    // Removes the stored names, then adds the record's: stored a, b and record b, c end as b, c.
    for (const std::string& user : stored.operators) store_.room_remove_operator(room.name, user);
    for (const std::string& user : room.operators) store_.room_add_operator(room.name, user);
    for (const std::string& user : stored.bans) store_.room_remove_ban(room.name, user);
    for (const std::string& user : room.bans) store_.room_add_ban(room.name, user);
  });
}

// The delete goes through the same queue as room_kept, so it cannot overtake the write that keeps
// the room.
void store_bridge::room_deleted(const std::string& room_name) {
  writer_.forget_room(room_name);
  write_in_order([this, room_name] { store_.room_delete(room_name); });
}

void store_bridge::keep_offline(const std::string& recipient, const waiting_message& message,
                                std::function<void(offline_outcome)> done) {
  // done is called on the pool thread that runs the queue, so a slow one holds up the writes
  // behind it.
  write_in_order([this, recipient, message, done = std::move(done)] {
    std::string reason;
    bool exists = false;
    if (accounts_exists(recipient, &exists, &reason) == account_result::store_error) {
      done(offline_outcome::failed);
      return;
    }
    if (!exists) {
      done(offline_outcome::unknown_user);
      return;
    }
    offline_message kept{recipient, message.sender, message.text, message.time};
    switch (store_.offline_store(kept)) {
      case store_result::ok: done(offline_outcome::kept); return;
      case store_result::full: done(offline_outcome::full); return;
      default: done(offline_outcome::failed); return;
    }
  });
}

// Goes straight to the pool, not in order with queued writes. done is called there too, and only
// when the take succeeded.
void store_bridge::take_offline(const std::string& recipient,
                                std::function<void(std::vector<waiting_message>)> done) {
  pool_.submit([this, recipient, done = std::move(done)] {
    std::vector<offline_message> taken;
    if (store_.offline_take(recipient, static_cast<store_time>(time(nullptr)), &taken) != store_result::ok) return;
    std::vector<waiting_message> messages;
    for (const offline_message& m : taken) messages.push_back({m.sender, m.text, m.time});
    done(std::move(messages));
  });
}

// Reads in the caller's thread. A failed room list gives an empty result; a failed history read
// only leaves that room without lines.
std::vector<std::pair<room_record, std::vector<history_entry>>> store_bridge::kept_rooms(int history_lines) {
  std::vector<std::pair<room_record, std::vector<history_entry>>> rooms;
  std::vector<kept_room> stored;
  if (store_.room_list(&stored) != store_result::ok) return rooms;
  for (const kept_room& room : stored) {
    std::vector<history_entry> lines;
    std::vector<history_line> recent;
    if (history_lines > 0 && store_.history_recent(room.name, history_lines, &recent) == store_result::ok) {
      for (const history_line& line : recent) {
        lines.push_back({line.sender, line.text, line.kind == history_kind::action, line.time});
      }
    }
    rooms.emplace_back(to_record(room), std::move(lines));
  }
  return rooms;
}

void store_bridge::prune(int days) {
  pool_.submit([this, days] {
    store_time now = static_cast<store_time>(time(nullptr));
    // With days 7, lines from before now minus seven days go. Zero or less keeps all history,
    // while offline messages are pruned either way.
    if (days > 0) store_.history_prune(now - static_cast<store_time>(days) * SECONDS_PER_DAY);
    store_.offline_prune(now);
  });
}

// The destructor calls this too, so writer_.stop() may run twice.
void store_bridge::stop() { writer_.stop(); }
