// Floors: loopback fan-out by one thread, and the crypt rate of one thread.
#include "bench_floors.h"

#include <crypt.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "bench_clock.h"
#include "bench_net.h"
#include "bench_users.h"

namespace {

constexpr int SERVER_SEND_BUFFER = 256 * 1024;  // what the server sets on admitted sockets
constexpr int MIN_CRYPTS = 20;

}  // namespace

int floor_open(floor_pairs* pairs, bench_reader* reader) {
  if (!make_loopback_pairs(BENCH_PEERS, SERVER_SEND_BUFFER, pairs->send_ends, pairs->recv_ends)) {
    return 0;
  }
  for (int i = 0; i < BENCH_PEERS; i++) {
    conn_reset(&pairs->conns[i], pairs->recv_ends[i], i);
    if (!reader_watch(reader, &pairs->conns[i])) {
      floor_close(pairs, reader);
      return 0;
    }
  }
  return 1;
}

void floor_close(floor_pairs* pairs, bench_reader* reader) {
  for (int i = 0; i < BENCH_PEERS; i++) reader_unwatch(reader, &pairs->conns[i]);
  close_all(pairs->send_ends, BENCH_PEERS);
  close_all(pairs->recv_ends, BENCH_PEERS);
}

void floor_abort(floor_pairs* pairs, bench_reader* reader) {
  for (int i = 0; i < BENCH_PEERS; i++) reader_unwatch(reader, &pairs->conns[i]);
  close_all(pairs->recv_ends, BENCH_PEERS);
}

void floor_send(floor_plan* plan) {
  pthread_setname_np(pthread_self(), "floor-send");  // tells it apart in a profile
  char name[16], text[1100], line[1100];
  for (int i = 0; i < plan->lines; i++) {
    if (plan->first_ns > 0) sleep_until_ns(plan->first_ns + plan->interval_ns * i);
    const int sender = i % BENCH_USERS;
    const int64_t sent = now_ns();
    if (i == 0) plan->started_ns = sent;
    bench_username(name, sizeof name, sender);
    format_chat_text(text, sizeof text, sender, i / BENCH_USERS, sent, plan->text_length);
    const size_t len = format_chat_line(line, sizeof line, name, text);
    for (int peer = 0; peer < BENCH_PEERS; peer++) {
      if (!send_all(plan->pairs->send_ends[peer], line, len)) plan->failed = 1;
    }
  }
}

double crypt_rate(int64_t duration_ns) {
  // crypt_data is large; keep it off the stack.
  auto area = std::make_unique<crypt_data>();
  char password[64];
  snprintf(password, sizeof password, "%.63s", BENCH_DIGEST);
  const int64_t start = now_ns();
  int64_t now = start;
  int done = 0;
  while (done < MIN_CRYPTS || now - start < duration_ns) {
    char setting[32];
    snprintf(setting, sizeof setting, "$6$%016llx", 0x1234567890abcdefULL + done);
    const char* hashed = crypt_r(password, setting, area.get());
    if (!hashed || hashed[0] == '*') return 0.0;
    done++;
    now = now_ns();
  }
  return done * static_cast<double>(NS_PER_S) / static_cast<double>(now - start);
}
