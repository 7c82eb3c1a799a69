// Tests of room history: the SQLite store's history calls, and the history
// writer's queue, batches, merged reads, removals, full queue, failed writes
// and stop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/history_writer.h"
#include "test_chat_store_support.h"

namespace {

using namespace std::chrono_literals;

constexpr store_time NOW = 1767000000;
constexpr auto EVENT_WAIT = 10s;  // the bound of every wait for the writer

history_line line_in(const std::string& room, const std::string& text, store_time time = NOW) {
  return {room, "alice", text, time, history_kind::chat};
}

std::vector<std::string> texts_of(const std::vector<history_line>& lines) {
  std::vector<std::string> texts;
  for (const history_line& line : lines) texts.push_back(line.text);
  return texts;
}

std::vector<history_step> steps_of(const std::vector<history_line>& lines) {
  std::vector<history_step> steps;
  for (const history_line& line : lines) steps.push_back({line, false});
  return steps;
}

// Options under which nothing is written before stop(), so that what a test
// appends is certainly still waiting when it reads.
history_writer_options holding_options() {
  history_writer_options options;
  options.linger = 1h;
  return options;
}

using HistoryStore = ChatStoreTest;

TEST_F(HistoryStore, RecentIsTheLastLinesOldestFirstInAnyCase) {
  sqlite_chat_store& store = open();
  std::vector<history_line> said = {line_in("Den", "one"), line_in("den", "two"),
                                    line_in("lobby", "elsewhere"), line_in("DEN", "three")};
  said[1].kind = history_kind::action;
  ASSERT_TRUE(store.history_write(steps_of(said)));
  std::vector<history_line> lines;
  ASSERT_EQ(store.history_recent("dEn", 2, &lines), store_result::ok);
  EXPECT_EQ(texts_of(lines), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(lines[0].kind, history_kind::action);
  EXPECT_EQ(lines[0].room, "den");  // the name as the line showed it
  ASSERT_EQ(store.history_recent("den", 500, &lines), store_result::ok);
  EXPECT_EQ(texts_of(lines), (std::vector<std::string>{"one", "two", "three"}));
  for (int count : {0, -1}) {
    ASSERT_EQ(store.history_recent("den", count, &lines), store_result::ok);
    EXPECT_TRUE(lines.empty()) << count;
  }
}

TEST_F(HistoryStore, ForgetRemovesOnlyEarlierLinesAndPruneGoesByTime) {
  sqlite_chat_store& store = open();
  std::vector<history_step> steps = steps_of({line_in("den", "old", NOW - 100), line_in("attic", "kept", NOW - 100)});
  history_step forget;
  forget.line.room = "DEN";
  forget.forget = true;
  steps.push_back(forget);
  steps.push_back({line_in("den", "new", NOW), false});
  ASSERT_TRUE(store.history_write(steps));
  std::vector<history_line> lines;
  ASSERT_EQ(store.history_recent("den", 10, &lines), store_result::ok);
  EXPECT_EQ(texts_of(lines), std::vector<std::string>{"new"});

  ASSERT_EQ(store.history_prune(NOW), store_result::ok);  // before NOW goes, NOW stays
  EXPECT_EQ(query("SELECT content FROM messages ORDER BY id"), std::vector<std::string>{"new"});
}

using HistoryWriter = ChatStoreTest;

TEST_F(HistoryWriter, WaitingLinesAreReadBehindStoredOnesAndStopWritesThem) {
  sqlite_chat_store& store = open();
  ASSERT_TRUE(store.history_write(steps_of({line_in("Den", "s1"), line_in("Den", "s2"), line_in("Den", "s3")})));
  {
    history_writer writer(store, holding_options());
    for (const char* text : {"q1", "q2", "q3"}) ASSERT_TRUE(writer.append(line_in("den", text)));
    ASSERT_TRUE(writer.append(line_in("lobby", "elsewhere")));
    EXPECT_EQ(texts_of(writer.recent("DEN", 4)), (std::vector<std::string>{"s3", "q1", "q2", "q3"}));
    EXPECT_EQ(texts_of(writer.recent("den", 2)), (std::vector<std::string>{"q2", "q3"}));
    EXPECT_EQ(texts_of(writer.recent("den", 100)),
              (std::vector<std::string>{"s1", "s2", "s3", "q1", "q2", "q3"}));
    EXPECT_TRUE(writer.recent("den", 0).empty());
    EXPECT_EQ(query("SELECT count(*) FROM messages"), std::vector<std::string>{"3"});  // all still waiting
    writer.stop();
    EXPECT_FALSE(writer.append(line_in("den", "late")));
  }
  EXPECT_EQ(query("SELECT room, content FROM messages ORDER BY id"),
            (std::vector<std::string>{"Den|s1", "Den|s2", "Den|s3", "den|q1", "den|q2", "den|q3",
                                      "lobby|elsewhere"}));
}

TEST_F(HistoryWriter, ForgottenRoomHidesEarlierLinesAtOnceAndKeepsLaterOnes) {
  sqlite_chat_store& store = open();
  ASSERT_TRUE(store.history_write(steps_of({line_in("den", "stored")})));
  history_writer writer(store, holding_options());
  ASSERT_TRUE(writer.append(line_in("den", "waiting")));
  ASSERT_TRUE(writer.forget_room("DEN"));
  EXPECT_TRUE(writer.recent("den", 10).empty());
  ASSERT_TRUE(writer.append(line_in("Den", "new room")));
  EXPECT_EQ(texts_of(writer.recent("den", 10)), std::vector<std::string>{"new room"});
  writer.stop();
  EXPECT_EQ(query("SELECT content FROM messages"), std::vector<std::string>{"new room"});
}

// Forwards to the SQLite store and tells when a batch has been committed.
class observed_store : public history_store {
 public:
  explicit observed_store(history_store& inner) : inner_(inner) {}
  bool history_write(std::span<const history_step> steps, history_commit_fence* fence) override {
    const bool written = inner_.history_write(steps, fence);
    std::lock_guard<std::mutex> lock(mutex_);
    if (written) committed_ += steps.size();
    changed_.notify_all();
    return written;
  }
  store_result history_recent(std::string_view room, int count,
                              std::vector<history_line>* out) override {
    return inner_.history_recent(room, count, out);
  }
  store_result history_prune(store_time before) override { return inner_.history_prune(before); }

  // Waits until `steps` steps in all are committed; false when that takes over EVENT_WAIT.
  bool wait_committed(size_t steps) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, EVENT_WAIT, [&] { return committed_ >= steps; });
  }

 private:
  history_store& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t committed_ = 0;
};

TEST_F(HistoryWriter, LineIsCommittedWithinAHundredMilliseconds) {
  observed_store observed(open());
  history_writer writer(observed);
  for (int round = 1; round <= 3; ++round) {
    const auto appended = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer.append(line_in("den", "line " + std::to_string(round))));
    ASSERT_TRUE(observed.wait_committed(round));
    const auto behind = std::chrono::steady_clock::now() - appended;
    // The writer's bound is 100 ms; the rest is room for a busy test machine.
    EXPECT_LT(behind, 200ms) << "round " << round;
    // Committed means readable by any other connection, and durable.
    EXPECT_EQ(query("SELECT count(*) FROM messages"), std::vector<std::string>{std::to_string(round)});
  }
}

TEST_F(HistoryWriter, CommittedBatchesSurviveAKill) {
  constexpr size_t LINES = 1000;
  // The child opens its own store, so that no connection crosses the fork,
  // and is killed with the writer thread running and both connections open.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::unique_ptr<sqlite_chat_store> store = sqlite_chat_store::open(db_path());
    if (!store) _exit(1);
    observed_store observed(*store);
    history_writer writer(observed);
    for (size_t i = 0; i < LINES; ++i)
      if (!writer.append(line_in("den", std::to_string(i)))) _exit(1);
    if (observed.wait_committed(LINES)) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not commit";
  EXPECT_EQ(query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(query("SELECT count(*) FROM messages WHERE room_key = 'den'"),
            std::vector<std::string>{std::to_string(LINES)});
}

// Reads taken while batches commit beside them: each sees every line once,
// in order, up to at least the last one appended before the read began.
TEST_F(HistoryWriter, ReadsDuringCommitsSeeEachLineExactlyOnce) {
  constexpr int READS = 3000;
  constexpr int COUNT = 50;
  sqlite_chat_store& store = open();
  history_writer_options options;
  options.linger = 0ms;  // a batch as soon as there is a line, so reads meet commits
  history_writer writer(store, options);
  std::atomic<int> appended{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; !done.load(); ++i) {
      // A full queue refuses; the same line is offered again, so none is missing.
      while (!writer.append(line_in("flood", std::to_string(i))))
        if (done.load()) return;
      appended.store(i + 1);
      // Paced, so that the newest lines a read asks for are often the batch
      // being committed rather than a backlog behind it.
      std::this_thread::sleep_for(20us);
    }
  });
  for (int read = 0; read < READS; ++read) {
    const int before = appended.load();
    const std::vector<history_line> lines = writer.recent("flood", COUNT);
    if (before == 0) continue;
    ASSERT_FALSE(lines.empty()) << "read " << read;
    const int last = std::stoi(lines.back().text);
    ASSERT_GE(last, before - 1) << "read " << read << ": a line appended before it is missing";
    ASSERT_EQ(static_cast<int>(lines.size()), std::min(COUNT, last + 1)) << "read " << read;
    for (size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(std::stoi(lines[i].text), last - static_cast<int>(lines.size() - 1 - i))
          << "read " << read << " position " << i;
  }
  done.store(true);
  producer.join();
  writer.stop();
  const std::string total = std::to_string(appended.load());
  EXPECT_EQ(query("SELECT count(*), max(CAST(content AS INTEGER)) + 1 FROM messages"),
            std::vector<std::string>{total + "|" + total});
}

// A store whose writes wait for the test and fail on request.
class scripted_store : public history_store {
 public:
  bool history_write(std::span<const history_step> steps, history_commit_fence* fence) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++writes_started_;
    changed_.notify_all();
    changed_.wait_for(lock, EVENT_WAIT, [&] { return !hold_; });
    if (failures_left_ > 0) {
      --failures_left_;
      changed_.notify_all();
      return false;
    }
    // The fence's lock is taken with this store's lock let go, as a reader
    // holds the fence while it reads the store.
    lock.unlock();
    if (fence) fence->commit_begin();
    lock.lock();
    for (const history_step& step : steps)
      stored_.push_back(step.forget ? "forget " + step.line.room : step.line.text);
    changed_.notify_all();
    lock.unlock();
    if (fence) fence->commit_end(true);
    return true;
  }
  store_result history_recent(std::string_view, int, std::vector<history_line>* out) override {
    out->clear();
    return store_result::ok;
  }
  store_result history_prune(store_time) override { return store_result::ok; }

  void set_hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  void set_failures(int failures) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_left_ = failures;
  }
  bool wait_writes_started(int writes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, EVENT_WAIT, [&] { return writes_started_ >= writes; });
  }
  bool wait_stored(size_t lines) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, EVENT_WAIT, [&] { return stored_.size() >= lines; });
  }
  std::vector<std::string> stored() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int failures_left_ = 0;
  int writes_started_ = 0;
  std::vector<std::string> stored_;
};

history_writer_options quick_options(size_t capacity) {
  history_writer_options options;
  options.capacity = capacity;
  options.linger = 0ms;
  options.retry = 5ms;
  return options;
}

TEST(HistoryWriterQueue, FullQueueRefusesWithoutBlockingAndCountsLinesBeingWritten) {
  scripted_store store;
  store.set_hold(true);
  history_writer writer(store, quick_options(3));
  ASSERT_TRUE(writer.append(line_in("den", "a")));
  ASSERT_TRUE(store.wait_writes_started(1));  // "a" is being written, and still counts
  ASSERT_TRUE(writer.append(line_in("den", "b")));
  ASSERT_TRUE(writer.append(line_in("den", "c")));
  EXPECT_FALSE(writer.append(line_in("den", "d")));
  EXPECT_TRUE(writer.forget_room("attic"));  // a removal is never refused
  EXPECT_EQ(writer.dropped(), 1u);
  store.set_hold(false);
  ASSERT_TRUE(store.wait_stored(4));  // a, then b, c and the removal
  EXPECT_TRUE(writer.append(line_in("den", "e")));
  ASSERT_TRUE(store.wait_stored(5));
  EXPECT_EQ(store.stored(), (std::vector<std::string>{"a", "b", "c", "forget attic", "e"}));
}

TEST(HistoryWriterQueue, FailedBatchIsRetriedWithLaterLinesBehindIt) {
  scripted_store store;
  store.set_failures(2);
  store.set_hold(true);
  history_writer writer(store, quick_options(100));
  ASSERT_TRUE(writer.append(line_in("den", "a")));
  ASSERT_TRUE(store.wait_writes_started(1));
  ASSERT_TRUE(writer.append(line_in("den", "b")));
  store.set_hold(false);
  ASSERT_TRUE(store.wait_stored(2));
  EXPECT_EQ(store.stored(), (std::vector<std::string>{"a", "b"}));  // each once, in order
  EXPECT_EQ(texts_of(writer.recent("den", 10)), std::vector<std::string>{});  // none waiting
}

TEST(HistoryWriterQueue, StopEndsEvenWhenTheStoreKeepsFailing) {
  scripted_store store;
  store.set_failures(1000);
  history_writer writer(store, quick_options(100));
  ASSERT_TRUE(writer.append(line_in("den", "lost")));
  ASSERT_TRUE(store.wait_writes_started(1));
  const auto started = std::chrono::steady_clock::now();
  writer.stop();  // stop_attempts more tries, then the batch is given up
  EXPECT_LT(std::chrono::steady_clock::now() - started, EVENT_WAIT);
  EXPECT_TRUE(store.stored().empty());
  EXPECT_TRUE(writer.recent("den", 10).empty());
}

}  // namespace
