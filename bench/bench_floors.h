// The floors: what the same work costs without the server in the way. Chat
// lines written by one thread straight to loopback sockets that the
// benchmark's reader drains, one line per send or many lines per write, and
// SHA-512 crypt computed by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "bench_reader.h"

// Loopback pairs: the send ends play the server, the receive ends are watched
// by the reader as recipients 0..count-1.
struct floor_pairs {
  int count = 0;
  std::vector<int> send_ends;
  std::vector<int> recv_ends;
  std::vector<bench_conn> conns;
};

// Makes count pairs (BENCH_PEERS, the recipients of one line in the lobby of
// 500, unless asked otherwise; buffers sized by the kernel, as the server
// leaves them) and watches the receive ends. Returns 1, or 0 with nothing
// left open.
int floor_open(floor_pairs* pairs, bench_reader* reader, int count = BENCH_PEERS);
void floor_close(floor_pairs* pairs, bench_reader* reader);

// Stops watching and closes the receive ends, so that a sender thread blocked
// on a full socket gets an error and ends; floor_close closes the rest.
void floor_abort(floor_pairs* pairs, bench_reader* reader);

constexpr int FLOOR_BATCH_LINES = 80;  // lines per write of the batched floor

// What a floor sender thread does: line i comes from sender i % BENCH_USERS
// with sequence number i / BENCH_USERS and text_length characters of text.
// Each step takes the next line and, up to batch lines in all, the lines after
// it that are already due, and writes them to every send end in turn with one
// send each, as a server that writes everything queued at once would.
struct floor_plan {
  floor_pairs* pairs = nullptr;
  int lines = 0;
  int batch = 1;            // most lines per write; 1 sends each line alone
  int64_t first_ns = 0;     // scheduled time of line 0; 0 sends back to back
  int64_t interval_ns = 0;  // time between scheduled lines
  size_t text_length = 0;
  int senders = BENCH_USERS;  // line i comes from sender number i % senders
  std::atomic<int64_t> started_ns{0};  // set when the first send begins
  std::atomic<int> failed{0};          // a send failed
  std::atomic<int> writes{0};          // steps taken: writes to each send end
};

// Thread body: sends every line of plan.
void floor_send(floor_plan* plan);

// SHA-512 crypt computations per second of this thread, with settings of the
// form "$6$" and 16 hexadecimal digits, the password a 63-character digest.
double crypt_rate(int64_t duration_ns);
