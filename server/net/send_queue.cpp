// The send queues and their writer threads. Appenders only copy bytes into a
// slot's queue under clients_mutex; each writer waits in epoll for slots with
// queued bytes (its wake eventfd) or with room again in a full socket
// (EPOLLOUT, edge-triggered), and sends everything queued for a slot in one
// non-blocking send, keeping what the kernel did not take.
#include "net/send_queue.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "config/config.h"
#include "log/log.h"

namespace {

// Slot i is written by writer i % WRITER_COUNT. Measured with 500 members in
// one room: one writer and two deliver about as many lines per second (near
// 3 million), two spread one line over the room faster, four make smaller
// batches and deliver fewer.
constexpr int WRITER_COUNT = 2;
constexpr int EVENT_BATCH = 64;              // epoll events taken per wait
constexpr size_t FIRST_CAPACITY = 1024;      // a first allocation: most lines fit
constexpr uint64_t WAKE_TOKEN = UINT64_MAX;  // epoll data of a writer's eventfd
constexpr long DRAIN_PAUSE_NS = 2000000;     // between two looks while draining

// Queue memory is plain malloc'd bytes, so that the table has no destructor:
// at exit session threads may still detach their queues while the process
// winds down, and must never meet a destroyed buffer.
struct byte_buffer {
  char* data;
  size_t length;    // bytes in use
  size_t capacity;  // bytes allocated
};

enum queue_state {
  QUEUE_FREE = 0,  // no connection; appends fail
  QUEUE_ACTIVE,    // appends are taken and written
  QUEUE_DROPPED,   // passed max_send_queue; the writer shuts the connection down
  QUEUE_FAILED,    // a send failed; the writer shut the connection down
};

struct send_queue {
  std::mutex lock;            // guards every field below but sending's reads
  queue_state state;
  uint32_t generation;        // changes at attach and detach; tags epoll data
  int fd;                     // the connection while attached
  byte_buffer queued;         // appended by senders
  byte_buffer outgoing;       // taken by the writer, sent from offset on
  size_t offset;              // bytes of outgoing the kernel has taken
  int scheduled;              // on the writer's list, or taken from it and not yet
                              // served; survives detach and attach, so a slot is
                              // listed once at most
  int blocked;                // the socket was full; waiting for EPOLLOUT
  int drop_reported;          // the WARN line of a drop is written
  std::atomic<int> sending;   // the writer is using fd without the lock
  char name[NAME_SIZE];       // user name for the WARN line of a drop
};

struct writer {
  std::mutex list_lock;                // guards dirty and dirty_count
  int dirty[MAX_CLIENTS];              // slots to serve: each once, while it is scheduled
  int dirty_count;
  std::atomic<int> notified;           // the eventfd was written since the last wake
  std::atomic<int> stopping;           // send_queue_stop asked the thread to end
  int epoll_fd;                        // created once, kept for the process
  int wake_fd;
  int running;                         // the thread runs; changed only by start and stop
  pthread_t thread;
};

static_assert(std::is_trivially_destructible_v<std::mutex>);
static_assert(std::is_trivially_destructible_v<std::atomic<int>>);

send_queue queues[MAX_CLIENTS];  // entry i belongs to clients[i]
writer writers[WRITER_COUNT];    // the writer threads and their epoll sets
thread_local unsigned deferred_wakes = 0;  // writers this thread still has to wake
std::atomic<int> queues_closing{0};  // shutting down: what is queued goes out, nothing more is taken

int buffer_reserve(byte_buffer* b, size_t needed) {
  if (needed <= b->capacity) return 1;
  size_t capacity = b->capacity ? b->capacity * 2 : FIRST_CAPACITY;
  while (capacity < needed) capacity *= 2;
  char* grown = static_cast<char*>(realloc(b->data, capacity));
  if (!grown) return 0;
  b->data = grown;
  b->capacity = capacity;
  return 1;
}

int buffer_append(byte_buffer* b, const char* data, size_t length) {
  if (!buffer_reserve(b, b->length + length)) return 0;
  memcpy(b->data + b->length, data, length);
  b->length += length;
  return 1;
}

void buffer_release(byte_buffer* b) {
  free(b->data);
  *b = {nullptr, 0, 0};
}

uint64_t token_of(int index, uint32_t generation) {
  return static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(index);
}

int index_of(const client_slot* slot) {
  if (!slot || slot < clients || slot >= clients + MAX_CLIENTS) return -1;
  return static_cast<int>(slot - clients);
}

writer* writer_of(int index) { return &writers[index % WRITER_COUNT]; }

void writer_wake(writer* w) {
  if (w->notified.exchange(1)) return;
  uint64_t one = 1;
  ssize_t ignored = write(w->wake_fd, &one, sizeof one);
  (void)ignored;
}

// Puts the slot on its writer's list unless it is there already or waits for
// EPOLLOUT anyway. Returns 1 when the writer must be woken. q->lock is held.
int schedule_locked(send_queue* q, int index) {
  if (q->scheduled || q->blocked) return 0;
  q->scheduled = 1;
  writer* w = writer_of(index);
  std::lock_guard<std::mutex> lock(w->list_lock);
  w->dirty[w->dirty_count++] = index;
  return 1;
}

// The member is dropped: its queue is freed at once (what the writer is
// sending right now it frees after the send), and the writer shuts the
// connection down and writes the WARN line. q->lock and clients_mutex are held.
void drop_locked(send_queue* q, client_slot* slot) {
  q->state = QUEUE_DROPPED;
  q->blocked = 0;
  buffer_release(&q->queued);
  if (!q->sending.load()) {
    buffer_release(&q->outgoing);
    q->offset = 0;
  }
  safe_strcpy(q->name, slot->username, sizeof q->name);
  slot->gone = 1;
}

// Returns 1 when queued; *wake tells whether the writer must be woken.
int append_locked(client_slot* slot, const char* data, size_t length, int* wake) {
  *wake = 0;
  int index = index_of(slot);
  if (index < 0 || !slot_is_live(slot) || !data) return 0;
  if (queues_closing.load(std::memory_order_relaxed)) return 0;
  send_queue* q = &queues[index];
  std::lock_guard<std::mutex> lock(q->lock);
  if (q->state != QUEUE_ACTIVE) {
    slot->gone = 1;
    return 0;
  }
  size_t held = q->queued.length + (q->outgoing.length - q->offset);
  size_t limit = config.max_send_queue > 0 ? static_cast<size_t>(config.max_send_queue) : 0;
  if ((limit && held + length > limit) || !buffer_append(&q->queued, data, length)) {
    drop_locked(q, slot);
    *wake = schedule_locked(q, index);
    return 0;
  }
  *wake = schedule_locked(q, index);
  return 1;
}

void log_drop(const char* name) {
  char message[NAME_SIZE + 64];
  snprintf(message, sizeof message, "Send queue of %s exceeded", name);
  server_log("WARN", message);
}

// Shuts the connection down, and logs the drop of dropped_name unless it is
// null, without the queue's lock (appenders under clients_mutex may want it),
// marked as sending so that a detach waits until the descriptor is left.
// Entered and left with q->lock held by lock.
void shut_down_unlocked(send_queue* q, std::unique_lock<std::mutex>& lock,
                        const char* dropped_name) {
  int fd = q->fd;
  q->sending.store(1);
  lock.unlock();
  shutdown(fd, SHUT_RDWR);
  if (dropped_name) log_drop(dropped_name);
  lock.lock();
  q->sending.store(0);
  q->sending.notify_all();
}

// Shuts a dropped member's connection down and logs it, once. Entered and
// left with q->lock held by lock.
void finish_drop(send_queue* q, std::unique_lock<std::mutex>& lock) {
  if (q->drop_reported) return;
  q->drop_reported = 1;
  char name[NAME_SIZE];
  safe_strcpy(name, q->name, sizeof name);
  shut_down_unlocked(q, lock, name);
}

// Gives the writer what senders queued, once it has sent all it held before:
// a blocked member's backlog is never copied, and never held twice.
void take_queued(send_queue* q) {
  if (q->offset < q->outgoing.length) return;
  buffer_release(&q->outgoing);
  q->outgoing = q->queued;
  q->queued = {nullptr, 0, 0};
  q->offset = 0;
}

enum send_result { SENT_ALL, SENT_BLOCKED, SENT_FAILED };

// Sends until the kernel has taken everything or would block.
send_result send_all(int fd, const char* data, size_t length, size_t* sent) {
  *sent = 0;
  while (*sent < length) {
    ssize_t n = send(fd, data + *sent, length - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return SENT_FAILED;
    } else {
      return SENT_BLOCKED;
    }
  }
  return SENT_ALL;
}

// A failed send or allocation: the connection is shut down so that the
// session ends, and later appends fail. Entered and left with q->lock held.
void fail_locked(send_queue* q, std::unique_lock<std::mutex>& lock) {
  q->state = QUEUE_FAILED;
  buffer_release(&q->queued);
  buffer_release(&q->outgoing);
  q->offset = 0;
  shut_down_unlocked(q, lock, nullptr);
}

// Sends what the slot holds, without the queue's lock; held again on return.
void write_out(send_queue* q, std::unique_lock<std::mutex>& lock) {
  int fd = q->fd;
  const char* data = q->outgoing.data + q->offset;
  size_t length = q->outgoing.length - q->offset;
  q->sending.store(1);
  lock.unlock();
  size_t sent = 0;
  send_result result = send_all(fd, data, length, &sent);
  lock.lock();
  q->sending.store(0);
  q->sending.notify_all();

  if (q->state != QUEUE_ACTIVE) {
    // Dropped or detached meanwhile: what was in flight goes too.
    buffer_release(&q->outgoing);
    q->offset = 0;
    return;
  }
  if (result == SENT_FAILED) {
    fail_locked(q, lock);
    return;
  }
  q->offset += sent;
  // Sent out, the buffer goes back: an idle member holds no queue memory.
  if (q->offset == q->outgoing.length) {
    buffer_release(&q->outgoing);
    q->offset = 0;
  }
  if (result == SENT_BLOCKED) q->blocked = 1;
}

// One round for one slot: taken from the writer's list (generation ignored)
// or an epoll event of its socket (only for the generation it was made for).
void serve_slot(int index, uint32_t generation, int from_epoll) {
  send_queue* q = &queues[index];
  std::unique_lock<std::mutex> lock(q->lock);
  if (from_epoll) {
    if (q->generation != generation) return;
    q->blocked = 0;
  } else {
    q->scheduled = 0;
  }
  if (q->state == QUEUE_DROPPED) finish_drop(q, lock);
  // Two rounds: a socket writable again first takes what was left over, then
  // what senders queued meanwhile (they do not list a blocked slot).
  for (int round = 0; round < 2; ++round) {
    if (q->state != QUEUE_ACTIVE || q->blocked) return;
    take_queued(q);
    if (q->offset == q->outgoing.length) return;
    write_out(q, lock);
  }
}

void serve_listed(writer* w) {
  uint64_t count = 0;
  ssize_t ignored = read(w->wake_fd, &count, sizeof count);
  (void)ignored;
  // Cleared before the list is taken: an append after this point wakes the
  // writer again, and one before it is in the list.
  w->notified.store(0);
  int taken[MAX_CLIENTS];
  int taken_count = 0;
  {
    std::lock_guard<std::mutex> lock(w->list_lock);
    taken_count = w->dirty_count;
    memcpy(taken, w->dirty, sizeof taken[0] * static_cast<size_t>(taken_count));
    w->dirty_count = 0;
  }
  for (int i = 0; i < taken_count; ++i) {
    serve_slot(taken[i], 0, 0);
  }
}

void* writer_main(void* arg) {
  writer* w = static_cast<writer*>(arg);
  epoll_event events[EVENT_BATCH];
  while (!w->stopping.load()) {
    int ready = epoll_wait(w->epoll_fd, events, EVENT_BATCH, -1);
    for (int i = 0; i < ready; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == WAKE_TOKEN) {
        serve_listed(w);
      } else {
        serve_slot(static_cast<int>(token & 0xffffffffu), static_cast<uint32_t>(token >> 32), 1);
      }
    }
  }
  return nullptr;
}

int writer_open(writer* w) {
  if (w->epoll_fd > 0) return 1;
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event {};
  event.events = EPOLLIN;
  event.data.u64 = WAKE_TOKEN;
  if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
    return 0;
  }
  w->epoll_fd = epoll_fd;
  w->wake_fd = wake_fd;
  return 1;
}

// q->lock is held.
int queue_is_empty_locked(const send_queue* q) {
  if (q->state != QUEUE_ACTIVE) return 1;
  return q->queued.length == 0 && q->outgoing.length == q->offset && !q->sending.load();
}

int queue_is_empty(send_queue* q) {
  std::lock_guard<std::mutex> lock(q->lock);
  return queue_is_empty_locked(q);
}

// Written out, or waiting for a peer that does not read now, or ended.
int queue_is_settled(send_queue* q) {
  std::lock_guard<std::mutex> lock(q->lock);
  return q->blocked || queue_is_empty_locked(q);
}

long long elapsed_ms(const timespec& start) {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void drain_pause() {
  timespec pause {0, DRAIN_PAUSE_NS};
  nanosleep(&pause, nullptr);
}

}  // namespace

int queue_text_locked(client_slot* slot, const char* data, size_t length) {
  int wake = 0;
  int queued = append_locked(slot, data, length, &wake);
  if (wake) writer_wake(writer_of(index_of(slot)));
  return queued;
}

int queue_text(client_slot* slot, const char* text) {
  if (!text) return 0;
  int wake = 0;
  int queued = 0;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    queued = append_locked(slot, text, strlen(text), &wake);
  }
  if (wake) writer_wake(writer_of(index_of(slot)));
  return queued;
}

int queue_line_locked(client_slot* slot, const char* data, size_t length) {
  int wake = 0;
  int queued = append_locked(slot, data, length, &wake);
  if (wake) deferred_wakes |= 1u << (index_of(slot) % WRITER_COUNT);
  return queued;
}

void send_queue_wake() {
  unsigned wakes = deferred_wakes;
  deferred_wakes = 0;
  for (int i = 0; i < WRITER_COUNT; ++i) {
    if (wakes & (1u << i)) writer_wake(&writers[i]);
  }
}

int send_queue_attach(client_slot* slot) {
  int index = index_of(slot);
  if (index < 0 || slot->sock <= 0) return 0;
  writer* w = writer_of(index);
  send_queue* q = &queues[index];
  std::lock_guard<std::mutex> lock(q->lock);
  if (!w->running) return 0;
  buffer_release(&q->queued);
  buffer_release(&q->outgoing);
  ++q->generation;
  q->fd = slot->sock;
  q->offset = 0;
  q->blocked = 0;
  q->drop_reported = 0;
  epoll_event event {};
  event.events = EPOLLOUT | EPOLLET;
  event.data.u64 = token_of(index, q->generation);
  if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, q->fd, &event) != 0) return 0;
  q->state = QUEUE_ACTIVE;
  return 1;
}

void send_queue_detach(client_slot* slot) {
  int index = index_of(slot);
  if (index < 0) return;
  send_queue* q = &queues[index];
  int report = 0;
  char name[NAME_SIZE];
  int fd = -1;
  {
    std::unique_lock<std::mutex> lock(q->lock);
    if (q->state == QUEUE_FREE) return;
    if (q->state == QUEUE_DROPPED && !q->drop_reported) {
      q->drop_reported = 1;
      report = 1;
      safe_strcpy(name, q->name, sizeof name);
    }
    fd = q->fd;
    q->state = QUEUE_FREE;
    ++q->generation;
    buffer_release(&q->queued);
    while (q->sending.load()) {
      lock.unlock();
      q->sending.wait(1);
      lock.lock();
    }
    buffer_release(&q->outgoing);
    q->offset = 0;
    q->blocked = 0;
  }
  epoll_ctl(writer_of(index)->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  if (report) log_drop(name);
}

int send_queue_start() {
  // Queue memory is allocated on the session threads and freed on the
  // writers; with one heap for all threads the freed blocks are used again
  // at once instead of lying in hundreds of per-thread heaps (measured: 16
  // against 34 MiB with 500 users in, and no loss of speed, since appends
  // are serialised by clients_mutex anyway).
  mallopt(M_ARENA_MAX, 1);
  for (writer& w : writers) {
    if (w.running) continue;
    w.stopping.store(0);
    if (!writer_open(&w) || pthread_create(&w.thread, nullptr, writer_main, &w) != 0) {
      server_log("ERROR", "Failed to start the writers");
      return 0;
    }
    w.running = 1;
    // Slots listed before an earlier stop are served now.
    w.notified.store(0);
    writer_wake(&w);
  }
  return 1;
}

void send_queue_close_intake() { queues_closing.store(1); }

int send_queue_drain(int timeout_ms) {
  timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int empty = 1;
    for (send_queue& q : queues) {
      if (!queue_is_empty(&q)) {
        empty = 0;
        break;
      }
    }
    if (empty) return 1;
    if (elapsed_ms(start) >= timeout_ms) return 0;
    drain_pause();
  }
}

int send_queue_flush(client_slot* slot, int timeout_ms) {
  int index = index_of(slot);
  if (index < 0) return 1;
  timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!queue_is_settled(&queues[index])) {
    if (elapsed_ms(start) >= timeout_ms) return 0;
    drain_pause();
  }
  return 1;
}

void send_queue_stop() {
  queues_closing.store(0);
  for (writer& w : writers) {
    if (!w.running) continue;
    w.stopping.store(1);
    uint64_t one = 1;
    ssize_t ignored = write(w.wake_fd, &one, sizeof one);
    (void)ignored;
    pthread_join(w.thread, nullptr);
    w.running = 0;
  }
}
