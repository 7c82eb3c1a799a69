// The SQLite chat store: opening chat.db, history lines and offline messages.
// Kept rooms are in sqlite_rooms.cpp.
#include "store/sqlite_chat_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "store/sqlite_schema.h"

namespace {

constexpr int BUSY_TIMEOUT_MS = 2000;      // how long a call waits for another writer
constexpr size_t OPEN_ERROR_SIZE = 256;    // one ERROR line of a failed open
constexpr int WAL_CHECKPOINT_PAGES = 1000; // WAL pages after which the writer checkpoints

void log_open_failure(const std::string& path, const char* cause) {
  char line[OPEN_ERROR_SIZE];
  snprintf(line, sizeof line, "Cannot open chat store %s: %s", path.c_str(), cause);
  server_log("ERROR", line);
}

// Creates the file with mode 0600 before SQLite can create it with a wider
// one: it holds password hashes. An existing file keeps its mode, and is
// not opened here at all: the account store has it open already, and
// closing any descriptor of the file drops every POSIX lock this process
// holds on it, SQLite's among them. Without them another program's
// connection that closes takes itself for the last one, checkpoints and
// deletes the WAL, and every later commit of ours goes to the deleted file.
bool file_prepare(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return true;
  if (fd < 0) {
    log_open_failure(path, strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

// synchronous=NORMAL is durable against a killed process in WAL mode: the
// commit is in the WAL file, written by the kernel, when COMMIT returns.
constexpr char CONNECTION_SETUP[] =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF";

sqlite_connection connection_open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite_connection db(raw);  // a failed open still hands back a handle to close
  if (opened != SQLITE_OK) {
    log_open_failure(path, raw ? sqlite3_errmsg(raw) : "out of memory");
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  if (!sqlite_exec(db.get(), CONNECTION_SETUP) || !sqlite_register_room_key(db.get())) {
    log_open_failure(path, sqlite3_errmsg(db.get()));
    return nullptr;
  }
  return db;
}

store_result failed(sqlite3* db, const char* what) {
  sqlite_log_failure(db, what);
  return store_result::failed;
}

constexpr char INSERT_LINE[] =
    "INSERT INTO messages (room, sender, content, timestamp, room_key, kind) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr char FORGET_ROOM[] = "DELETE FROM messages WHERE room_key = ?";

bool line_insert(sqlite_statement& insert, const history_line& line) {
  insert.reset();
  return insert.bind(1, line.room) && insert.bind(2, line.sender) && insert.bind(3, line.text) &&
         insert.bind(4, line.time) && insert.bind(5, room_key(line.room)) &&
         insert.bind(6, static_cast<std::int64_t>(line.kind)) && insert.run();
}

bool room_forget(sqlite_statement& forget, std::string_view room) {
  forget.reset();
  return forget.bind(1, room_key(room)) && forget.run();
}

history_kind kind_from_column(std::int64_t value) {
  return value == static_cast<std::int64_t>(history_kind::action) ? history_kind::action
                                                                  : history_kind::chat;
}

}  // namespace

std::unique_ptr<sqlite_chat_store> sqlite_chat_store::open(const std::string& path) {
  if (!file_prepare(path)) return nullptr;
  sqlite_connection main = connection_open(path);
  if (!main || !sqlite_schema_upgrade(main.get())) return nullptr;
  sqlite_connection writer = connection_open(path);
  if (!writer) return nullptr;
  return std::make_unique<sqlite_chat_store>(open_key{}, std::move(main), std::move(writer));
}

sqlite_chat_store::sqlite_chat_store(open_key, sqlite_connection main, sqlite_connection writer)
    : main_(std::move(main)), writer_(std::move(writer)) {
  // Replaces the automatic checkpoint of the writer's connection, which
  // would run (and sync the file) inside the commit, with one after it.
  sqlite3_wal_hook(writer_.get(), wal_pages_record, &writer_wal_pages_);
}

int sqlite_chat_store::wal_pages_record(void* pages, sqlite3*, const char*, int count) {
  *static_cast<int*>(pages) = count;
  return SQLITE_OK;
}

bool sqlite_chat_store::history_write(std::span<const history_step> steps,
                                      history_commit_fence* fence) {
  std::lock_guard<std::mutex> lock(writer_mutex_);
  sqlite3* db = writer_.get();
  sqlite_transaction transaction(db);
  sqlite_statement insert(db, INSERT_LINE);
  sqlite_statement forget(db, FORGET_ROOM);
  if (!transaction.begun() || !insert.ok() || !forget.ok()) {
    sqlite_log_failure(db, "writing history");
    return false;
  }
  for (const history_step& step : steps) {
    if (step.forget ? room_forget(forget, step.line.room) : line_insert(insert, step.line)) continue;
    sqlite_log_failure(db, "writing history");
    return false;
  }
  if (fence) fence->commit_begin();
  const bool committed = transaction.commit();
  if (fence) fence->commit_end(committed);
  if (!committed) {
    sqlite_log_failure(db, "committing history");
    return false;
  }
  // Outside the fence, so that readers do not wait for it. A passive
  // checkpoint gives way to readers; one that does not finish now is
  // taken up after a later batch.
  if (writer_wal_pages_ >= WAL_CHECKPOINT_PAGES)
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return true;
}

store_result sqlite_chat_store::history_recent(std::string_view room, int count,
                                               std::vector<history_line>* out) {
  out->clear();
  if (count <= 0) return store_result::ok;
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  // The newest `count` by id, then turned round: ids grow in the order the
  // writer stored the lines, which is the order they were said.
  sqlite_statement query(db,
                         "SELECT room, sender, content, timestamp, kind FROM ("
                         "SELECT id, room, sender, content, timestamp, kind FROM messages "
                         "WHERE room_key = ? ORDER BY id DESC LIMIT ?) ORDER BY id");
  if (!query.ok() || !query.bind(1, room_key(room)) ||
      !query.bind(2, static_cast<std::int64_t>(count)))
    return failed(db, "reading history");
  int step;
  while ((step = query.step()) == SQLITE_ROW)
    out->push_back({query.column_text(0), query.column_text(1), query.column_text(2),
                    query.column_int(3), kind_from_column(query.column_int(4))});
  if (step != SQLITE_DONE) {
    out->clear();
    return failed(db, "reading history");
  }
  return store_result::ok;
}

store_result sqlite_chat_store::history_prune(store_time before) {
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  sqlite_statement prune(db, "DELETE FROM messages WHERE timestamp < ?");
  if (!prune.ok() || !prune.bind(1, before) || !prune.run()) return failed(db, "pruning history");
  return store_result::ok;
}

store_result sqlite_chat_store::offline_store(const offline_message& message) {
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  sqlite_transaction transaction(db);
  sqlite_statement count(db,
                         "SELECT count(*) FROM offline_messages "
                         "WHERE recipient = ? AND timestamp > ?");
  if (!transaction.begun() || !count.ok() || !count.bind(1, message.recipient) ||
      !count.bind(2, message.time - OFFLINE_KEEP_SECONDS) || count.step() != SQLITE_ROW)
    return failed(db, "counting offline messages");
  if (count.column_int(0) >= OFFLINE_LIMIT) return store_result::full;
  sqlite_statement insert(db,
                          "INSERT INTO offline_messages (recipient, sender, content, timestamp) "
                          "VALUES (?, ?, ?, ?)");
  if (!insert.ok() || !insert.bind(1, message.recipient) || !insert.bind(2, message.sender) ||
      !insert.bind(3, message.text) || !insert.bind(4, message.time) || !insert.run() ||
      !transaction.commit())
    return failed(db, "storing an offline message");
  return store_result::ok;
}

store_result sqlite_chat_store::offline_take(std::string_view recipient, store_time now,
                                             std::vector<offline_message>* out) {
  out->clear();
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  sqlite_transaction transaction(db);
  sqlite_statement query(db,
                         "SELECT sender, content, timestamp FROM offline_messages "
                         "WHERE recipient = ? AND timestamp > ? ORDER BY id");
  if (!transaction.begun() || !query.ok() || !query.bind(1, recipient) ||
      !query.bind(2, now - OFFLINE_KEEP_SECONDS))
    return failed(db, "reading offline messages");
  int step;
  while ((step = query.step()) == SQLITE_ROW)
    out->push_back({std::string(recipient), query.column_text(0), query.column_text(1),
                    query.column_int(2)});
  sqlite_statement remove(db, "DELETE FROM offline_messages WHERE recipient = ?");
  if (step != SQLITE_DONE || !remove.ok() || !remove.bind(1, recipient) || !remove.run() ||
      !transaction.commit()) {
    out->clear();
    return failed(db, "taking offline messages");
  }
  return store_result::ok;
}

store_result sqlite_chat_store::offline_prune(store_time now) {
  std::lock_guard<std::mutex> lock(main_mutex_);
  sqlite3* db = main_.get();
  sqlite_statement prune(db, "DELETE FROM offline_messages WHERE timestamp <= ?");
  if (!prune.ok() || !prune.bind(1, now - OFFLINE_KEEP_SECONDS) || !prune.run())
    return failed(db, "pruning offline messages");
  return store_result::ok;
}
