// Floors: loopback fan-out by one thread, and the crypt rate of one thread.
#include "bench_floors.h"

#include <crypt.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench_clock.h"
#include "bench_net.h"
#include "bench_users.h"

namespace {

constexpr int MIN_CRYPTS = 20;
constexpr size_t MAX_LINE = 1100;  // the longest chat line a floor formats

int64_t due_ns(const floor_plan* plan, int line) {
  return plan->first_ns + plan->interval_ns * line;
}

// The lines of one write: from first, while due and within the batch.
int lines_of_step(const floor_plan* plan, int first) {
  int count = 1;
  const int64_t now = now_ns();
  while (count < plan->batch && first + count < plan->lines &&
         (plan->first_ns == 0 || due_ns(plan, first + count) <= now)) {
    count++;
  }
  return count;
}

// Formats the chat line of plan's line i into out. A scheduled line is stamped
// with the time it was due, so that its wait behind earlier lines counts as a
// user's line's wait inside the server does.
size_t format_floor_line(const floor_plan* plan, int i, char* out) {
  char name[16], text[MAX_LINE];
  const int sender = i % plan->senders;
  const int64_t stamp = plan->first_ns > 0 ? due_ns(plan, i) : now_ns();
  bench_username(name, sizeof name, sender);
  format_chat_text(text, sizeof text, sender, i / plan->senders, stamp, plan->text_length);
  return format_chat_line(out, MAX_LINE, name, text);
}

}  // namespace

int floor_open(floor_pairs* pairs, bench_reader* reader, int count) {
  pairs->count = count;
  pairs->send_ends.assign(static_cast<size_t>(count), -1);
  pairs->recv_ends.assign(static_cast<size_t>(count), -1);
  pairs->conns = std::vector<bench_conn>(static_cast<size_t>(count));
  if (!make_loopback_pairs(count, pairs->send_ends.data(), pairs->recv_ends.data())) {
    return 0;
  }
  for (int i = 0; i < count; i++) {
    conn_reset(&pairs->conns[i], pairs->recv_ends[i], i);
    if (!reader_watch(reader, &pairs->conns[i])) {
      floor_close(pairs, reader);
      return 0;
    }
  }
  return 1;
}

void floor_close(floor_pairs* pairs, bench_reader* reader) {
  for (int i = 0; i < pairs->count; i++) reader_unwatch(reader, &pairs->conns[i]);
  close_all(pairs->send_ends.data(), pairs->count);
  close_all(pairs->recv_ends.data(), pairs->count);
}

void floor_abort(floor_pairs* pairs, bench_reader* reader) {
  for (int i = 0; i < pairs->count; i++) reader_unwatch(reader, &pairs->conns[i]);
  close_all(pairs->recv_ends.data(), pairs->count);
}

void floor_send(floor_plan* plan) {
  pthread_setname_np(pthread_self(), "floor-send");  // tells it apart in a profile
  if (plan->batch < 1) plan->batch = 1;
  std::vector<char> buffer(static_cast<size_t>(plan->batch) * MAX_LINE);
  for (int i = 0; i < plan->lines;) {
    if (plan->first_ns > 0) sleep_until_ns(due_ns(plan, i));
    if (i == 0) plan->started_ns = now_ns();
    const int count = lines_of_step(plan, i);
    size_t used = 0;
    for (int k = 0; k < count; k++) used += format_floor_line(plan, i + k, buffer.data() + used);
    for (int peer = 0; peer < plan->pairs->count; peer++) {
      if (!send_all(plan->pairs->send_ends[peer], buffer.data(), used)) plan->failed = 1;
    }
    plan->writes++;
    i += count;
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
