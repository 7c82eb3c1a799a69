// The benchmark's reader: one epoll loop that drains connections, cuts their
// bytes into lines and records marked chat lines and the server's texts.
#include "bench_reader.h"

#include "bench_clock.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char MARKER[] = "~m ";          // starts the benchmark's part of a chat text
constexpr char GREETING_END[] = "! You are in room lobby";  // the greeting's last words
constexpr size_t READ_SIZE = 65536;        // one read per ready connection
constexpr int MAX_EVENTS = 512;

int starts_with(const char* line, size_t len, const char* prefix) {
  const size_t n = strlen(prefix);
  return len >= n && memcmp(line, prefix, n) == 0;
}

int ends_with(const char* line, size_t len, const char* suffix) {
  const size_t n = strlen(suffix);
  return len >= n && memcmp(line + len - n, suffix, n) == 0;
}

int contains(const char* line, size_t len, const char* what) {
  return memmem(line, len, what, strlen(what)) != nullptr;
}

// Reads count decimal digits; -1 if any of them is not a digit.
int64_t fixed_number(const char* at, int count) {
  int64_t value = 0;
  for (int i = 0; i < count; i++) {
    if (at[i] < '0' || at[i] > '9') return -1;
    value = value * 10 + (at[i] - '0');
  }
  return value;
}

int slot_of(const delivery_stats* stats, int sender) {
  if (stats->slot_of_sender.empty()) return sender;
  if (sender < 0 || static_cast<size_t>(sender) >= stats->slot_of_sender.size()) return -1;
  return stats->slot_of_sender[static_cast<size_t>(sender)];
}

void record_delivery(bench_conn* conn, delivery_stats* stats, int sender_number, int seq,
                     int64_t sent_ns, int64_t arrival_ns) {
  const int recipient = conn->index;
  const int sender = slot_of(stats, sender_number);
  if (sender < 0 || sender >= stats->senders || recipient < 0 ||
      recipient >= stats->recipients || (stats->self_check && sender_number == recipient)) {
    stats->anomalies++;
    return;
  }
  int& last = stats->last_seq[static_cast<size_t>(sender) * stats->recipients + recipient];
  if (seq <= last) {
    stats->anomalies++;
  } else {
    last = seq;
  }
  stats->deliveries++;
  conn->deliveries++;
  stats->last_delivery_ns = arrival_ns;
  if (seq > stats->observed[sender]) {
    stats->observed[sender] = seq;
    stats->newly_observed.push_back(sender);
  }
  if (stats->record_latency) stats->latencies_ns.push_back(arrival_ns - sent_ns);
  const size_t line = static_cast<size_t>(seq) * stats->senders + sender;
  if (line < stats->line_first_ns.size()) {
    if (stats->line_first_ns[line] == 0) stats->line_first_ns[line] = arrival_ns;
    stats->line_last_ns[line] = arrival_ns;
  }
}

// Handles one marked chat text; returns 1 when it was a delivery.
int handle_marker(bench_conn* conn, delivery_stats* stats, const char* at, size_t left,
                  int64_t arrival_ns) {
  if (left < MARKER_TEXT_LEN || !stats) return 0;
  const int64_t sender = fixed_number(at + 3, 5);
  const int64_t seq = fixed_number(at + 9, 4);
  const int64_t sent = fixed_number(at + 14, 19);
  if (sender < 0 || seq < 0 || sent < 0) {
    stats->anomalies++;
    return 0;
  }
  record_delivery(conn, stats, static_cast<int>(sender), static_cast<int>(seq), sent,
                  arrival_ns);
  return 1;
}

// "Available Rooms:" starts a new census; "- NAME (Members: N)" adds a room.
void note_room_line(room_census* census, const char* line, size_t len) {
  constexpr char COUNT[] = " (Members: ";
  if (starts_with(line, len, "Available Rooms:")) {
    census->members.clear();
    census->replies++;
    return;
  }
  if (!starts_with(line, len, "- ")) return;
  const char* count = static_cast<const char*>(memmem(line, len, COUNT, sizeof COUNT - 1));
  if (!count) return;
  census->members[std::string(line + 2, count)] = atoi(count + sizeof COUNT - 1);
}

// The server's own texts: handshake replies, greeting, presence, room list.
void handle_server_text(bench_conn* conn, const char* line, size_t len) {
  if (starts_with(line, len, "Authentication successful")) {
    conn->reply = REPLY_AUTH_OK;
    conn->authenticated = 1;
  } else if (starts_with(line, len, "Server is full")) {
    conn->reply = REPLY_FULL;
  } else if (starts_with(line, len, "Registration successful")) {
    conn->reply = REPLY_REGISTERED;
  } else if (starts_with(line, len, "Registration failed")) {
    conn->reply = REPLY_REGISTER_REFUSED;
  } else if (starts_with(line, len, "Authentication failed")) {
    conn->reply = REPLY_AUTH_REFUSED;
  } else if (starts_with(line, len, "Invalid")) {
    conn->reply = REPLY_REFUSED_OTHER;
  } else if (starts_with(line, len, "- lobby (Members: ")) {
    conn->room_members = atoi(line + strlen("- lobby (Members: "));
    conn->room_replies++;
  }
  if (conn->census) note_room_line(conn->census, line, len);
  if (contains(line, len, " joined the chat")) conn->presence_lines++;
  if (contains(line, len, "Rate limit exceeded")) conn->rate_limited++;
}

// One line without its "\n"; returns 1 when it held a delivery. A server that
// sends its greeting without a line end glues it to whatever follows it, so
// the greeting is looked for anywhere in a line; one that ends it makes it a
// line of its own. A chat text that arrived with its "\n" may come back with it,
// as an empty line after the chat line, which matches nothing.
int handle_line(bench_conn* conn, delivery_stats* stats, const char* line, size_t len,
                int64_t arrival_ns) {
  if (!conn->greeted && contains(line, len, "Welcome, ")) conn->greeted = 1;
  if (starts_with(line, len, "Welcome, ") && ends_with(line, len, GREETING_END)) {
    conn->ends_texts = 1;
  }
  const char* marker = static_cast<const char*>(memmem(line, len, MARKER, sizeof MARKER - 1));
  if (marker) {
    return handle_marker(conn, stats, marker, len - static_cast<size_t>(marker - line),
                         arrival_ns);
  }
  handle_server_text(conn, line, len);
  return 0;
}

}  // namespace

void stats_reset(delivery_stats* stats, int senders, int recipients, int record_latency,
                 int track_gaps) {
  stats->senders = senders;
  stats->recipients = recipients;
  stats->deliveries = 0;
  stats->anomalies = 0;
  stats->last_delivery_ns = 0;
  stats->record_latency = record_latency;
  stats->track_gaps = track_gaps;
  stats->self_check = 0;
  stats->slot_of_sender.clear();
  stats->latencies_ns.clear();
  stats->last_seq.assign(static_cast<size_t>(senders) * recipients, -1);
  stats->observed.assign(static_cast<size_t>(senders), -1);
  stats->newly_observed.clear();
  stats->line_first_ns.clear();
  stats->line_last_ns.clear();
}

void stats_track_spread(delivery_stats* stats, int max_seq) {
  const size_t lines = static_cast<size_t>(max_seq) * stats->senders;
  stats->line_first_ns.assign(lines, 0);
  stats->line_last_ns.assign(lines, 0);
}

void conn_reset(bench_conn* conn, int fd, int index) {
  conn->fd = fd;
  conn->index = index;
  conn->watched = 0;
  conn->reply = REPLY_NONE;
  conn->authenticated = 0;
  conn->greeted = 0;
  conn->ends_texts = 0;
  conn->closed = 0;
  conn->presence_lines = 0;
  conn->room_members = -1;
  conn->room_replies = 0;
  conn->rate_limited = 0;
  conn->lines_sent = 0;
  conn->deliveries = 0;
  conn->last_arrival_ns = 0;
  conn->longest_gap_ns = 0;
  conn->carry_len = 0;
  conn->skim = 0;
  conn->skimmed_bytes = 0;
  conn->census = nullptr;
  conn->tls.reset();
}

namespace {

// Counts the bytes and keeps only what follows the last line end, so that
// the line cutter can take over again where a line begins.
void skim_feed(bench_conn* conn, const char* data, size_t len) {
  conn->skimmed_bytes += static_cast<int64_t>(len);
  const char* end = static_cast<const char*>(memrchr(data, '\n', len));
  if (end) {
    conn->carry_len = 0;
    len -= static_cast<size_t>(end + 1 - data);
    data = end + 1;
  }
  if (conn->carry_len + len > sizeof conn->carry) conn->carry_len = 0;
  if (len > sizeof conn->carry) return;
  memcpy(conn->carry + conn->carry_len, data, len);
  conn->carry_len += len;
}

}  // namespace

void conn_feed(bench_conn* conn, delivery_stats* stats, const char* data, size_t len,
               int64_t arrival_ns) {
  if (conn->skim) {
    skim_feed(conn, data, len);
    return;
  }
  int delivered = 0;
  while (len > 0) {
    const char* end = static_cast<const char*>(memchr(data, '\n', len));
    const size_t piece = end ? static_cast<size_t>(end - data) : len;
    if (!end) {
      // Keep the unfinished line; a stream that never ends its lines is cut.
      if (conn->carry_len + piece > sizeof conn->carry) conn->carry_len = 0;
      memcpy(conn->carry + conn->carry_len, data, piece);
      conn->carry_len += piece;
      if (!conn->greeted && contains(conn->carry, conn->carry_len, "Welcome, ")) conn->greeted = 1;
      break;
    }
    if (conn->carry_len > 0) {
      if (conn->carry_len + piece > sizeof conn->carry) {
        conn->carry_len = 0;
        if (stats) stats->anomalies++;
      } else {
        memcpy(conn->carry + conn->carry_len, data, piece);
        delivered |= handle_line(conn, stats, conn->carry, conn->carry_len + piece, arrival_ns);
        conn->carry_len = 0;
      }
    } else {
      delivered |= handle_line(conn, stats, data, piece, arrival_ns);
    }
    data += piece + 1;
    len -= piece + 1;
  }
  if (delivered && stats && stats->track_gaps) {
    const int64_t gap = arrival_ns - conn->last_arrival_ns;
    if (gap > conn->longest_gap_ns) conn->longest_gap_ns = gap;
    conn->last_arrival_ns = arrival_ns;
  }
}

int reader_open(bench_reader* reader) {
  reader->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return reader->epoll_fd >= 0 ? 1 : 0;
}

void reader_close(bench_reader* reader) {
  if (reader->epoll_fd >= 0) close(reader->epoll_fd);
  reader->epoll_fd = -1;
}

int reader_watch(bench_reader* reader, bench_conn* conn) {
  if (conn->watched) return 1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = conn;
  if (epoll_ctl(reader->epoll_fd, EPOLL_CTL_ADD, conn->fd, &event) != 0) return 0;
  conn->watched = 1;
  return 1;
}

void reader_unwatch(bench_reader* reader, bench_conn* conn) {
  if (!conn->watched) return;
  epoll_ctl(reader->epoll_fd, EPOLL_CTL_DEL, conn->fd, nullptr);
  conn->watched = 0;
}

int reader_poll(bench_reader* reader, int timeout_ms) {
  // Each thread that runs a reader has its own.
  thread_local std::unique_ptr<char[]> buffer = std::make_unique<char[]>(READ_SIZE);
  epoll_event events[MAX_EVENTS];
  int ready = 0;
  if (!reader->spin) {
    ready = epoll_wait(reader->epoll_fd, events, MAX_EVENTS, timeout_ms);
  } else {
    const int64_t until = now_ns() + static_cast<int64_t>(timeout_ms) * NS_PER_MS;
    do {
      ready = epoll_wait(reader->epoll_fd, events, MAX_EVENTS, 0);
    } while (ready == 0 && now_ns() < until);
  }
  if (ready <= 0) return 0;
  for (int i = 0; i < ready; i++) {
    bench_conn* conn = static_cast<bench_conn*>(events[i].data.ptr);
    // A TLS session is read until it is empty, so that nothing decrypted
    // waits unseen by epoll; a plain socket once per turn.
    for (;;) {
      const long got = conn_receive(conn, buffer.get(), READ_SIZE);
      if (got > 0) {
        conn_feed(conn, reader->stats, buffer.get(), static_cast<size_t>(got), now_ns());
        if (conn->tls && static_cast<size_t>(got) == READ_SIZE) continue;
      } else if (got == 0) {
        conn->closed = 1;
        reader_unwatch(reader, conn);
      }
      break;
    }
  }
  return ready;
}

size_t format_chat_text(char* out, size_t size, int sender, int seq, int64_t sent_ns,
                        size_t length) {
  int n = snprintf(out, size, "~m %05d %04d %019" PRId64, sender, seq, sent_ns);
  if (n < 0) return 0;
  size_t len = static_cast<size_t>(n);
  if (len >= size) return size - 1;
  while (len < length && len + 1 < size) {
    out[len] = len == MARKER_TEXT_LEN ? ' ' : 'x';
    len++;
  }
  out[len] = '\0';
  return len;
}

size_t format_chat_line(char* out, size_t size, const char* username, const char* text) {
  int n = snprintf(out, size, "[lobby] %s: %s\n", username, text);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void bench_username(char* out, size_t size, int n) { snprintf(out, size, "bu%05d", n); }
