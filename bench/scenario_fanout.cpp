// Fan-out: every user sends its lines as fast as the server takes them; how
// many deliveries per second reach the recipients, against one thread writing
// the same lines straight to loopback sockets, 80 lines per write (the
// batched floor) and one line per send (the one-send floor).
#include <thread>

#include "bench_clock.h"
#include "bench_env.h"

namespace {

constexpr int LINES_PER_USER = 10;
constexpr size_t TEXT_LENGTH = 31;  // the marker alone
constexpr int64_t RUN_TIMEOUT_NS = 120 * NS_PER_S;
constexpr int64_t QUIET_NS = 200 * NS_PER_MS;  // before the floors: the server's run is over
constexpr int64_t QUIET_TIMEOUT_NS = 10 * NS_PER_S;
constexpr int64_t EXPECTED = static_cast<int64_t>(BENCH_USERS) * LINES_PER_USER * BENCH_PEERS;

struct fanout_result {
  int64_t deliveries = 0;
  int64_t anomalies = 0;
  double per_second = 0;
};

// Each user has one line in flight: the next goes out once some recipient has
// the previous one, so that the server has taken it off the connection and
// two lines never reach one of its receives together.
fanout_result run_on_server(bench_env* env) {
  stats_reset(&env->stats, BENCH_USERS, BENCH_USERS, 0, 0);
  env->stats.self_check = 1;
  env->reader.stats = &env->stats;
  int next_seq[BENCH_USERS];
  const int64_t start = now_ns();
  for (int u = 0; u < BENCH_USERS; u++) {
    next_seq[u] = user_send_chat(env, u, 0, TEXT_LENGTH) ? 1 : LINES_PER_USER;
  }
  while (env->stats.deliveries < EXPECTED && now_ns() - start < RUN_TIMEOUT_NS) {
    reader_poll(&env->reader, 50);
    for (int s : env->stats.newly_observed) {
      if (next_seq[s] < LINES_PER_USER && env->stats.observed[s] >= next_seq[s] - 1) {
        if (!user_send_chat(env, s, next_seq[s], TEXT_LENGTH)) next_seq[s] = LINES_PER_USER;
        next_seq[s]++;
      }
    }
    env->stats.newly_observed.clear();
  }
  fanout_result result;
  result.deliveries = env->stats.deliveries;
  result.anomalies = env->stats.anomalies;
  const int64_t elapsed = env->stats.last_delivery_ns - start;
  if (elapsed > 0) result.per_second = result.deliveries * 1e9 / static_cast<double>(elapsed);
  return result;
}

fanout_result run_on_floor(bench_env* env, int batch) {
  fanout_result result;
  if (!floor_open(&env->floor, &env->reader)) return result;
  stats_reset(&env->stats, BENCH_USERS, BENCH_PEERS, 0, 0);
  env->reader.stats = &env->stats;
  floor_plan plan;
  plan.pairs = &env->floor;
  plan.lines = BENCH_USERS * LINES_PER_USER;
  plan.batch = batch;
  plan.text_length = TEXT_LENGTH;
  std::thread sender(floor_send, &plan);
  const int64_t start = now_ns();
  while (env->stats.deliveries < EXPECTED && now_ns() - start < RUN_TIMEOUT_NS) {
    reader_poll(&env->reader, 50);
  }
  floor_abort(&env->floor, &env->reader);
  sender.join();
  floor_close(&env->floor, &env->reader);
  result.deliveries = env->stats.deliveries;
  result.anomalies = env->stats.anomalies;
  const int64_t elapsed = env->stats.last_delivery_ns - plan.started_ns;
  if (elapsed > 0) result.per_second = result.deliveries * 1e9 / static_cast<double>(elapsed);
  return result;
}

void note_short_floor(bench_env* env, const char* which, const fanout_result& floor) {
  if (floor.deliveries == EXPECTED && floor.anomalies == 0) return;
  report_note(&env->report, "fan-out %s floor: %lld of %lld deliveries, %lld anomalies", which,
              static_cast<long long>(floor.deliveries), static_cast<long long>(EXPECTED),
              static_cast<long long>(floor.anomalies));
}

double ratio_of(double server, double floor) { return floor > 0 ? server / floor : 0; }

}  // namespace

int scenario_fanout(bench_env* env) {
  const fanout_result server = run_on_server(env);
  wait_until_quiet(env, QUIET_NS, QUIET_TIMEOUT_NS);
  const fanout_result batched = run_on_floor(env, FLOOR_BATCH_LINES);
  const fanout_result one_send = run_on_floor(env, 1);
  env->reader.stats = nullptr;
  const int complete = server.deliveries == EXPECTED && server.anomalies == 0;
  const double ratio = ratio_of(server.per_second, batched.per_second);
  report_floor(&env->report, "fan-out", "deliveries/s, batched floor", "1/s", server.per_second,
               batched.per_second, ratio, "ratio >= 0.25", verdict_of(complete && ratio >= 0.25));
  report_floor(&env->report, "fan-out", "deliveries/s, one-send floor", "1/s", server.per_second,
               one_send.per_second, ratio_of(server.per_second, one_send.per_second), "",
               VERDICT_NONE);
  if (!complete) {
    report_note(&env->report, "fan-out: %lld of %lld deliveries, %lld out of order or repeated",
                static_cast<long long>(server.deliveries), static_cast<long long>(EXPECTED),
                static_cast<long long>(server.anomalies));
  }
  note_short_floor(env, "batched", batched);
  note_short_floor(env, "one-send", one_send);
  return complete;
}
