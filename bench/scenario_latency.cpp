// Latency: 200 chat lines per second spread over the users for 10 s; how long
// each delivery takes from send to arrival, against one thread sending the
// same schedule straight to loopback sockets.
#include <algorithm>
#include <cmath>
#include <thread>

#include "bench_clock.h"
#include "bench_env.h"
#include "bench_net.h"

namespace {

constexpr int LINES_PER_SECOND = 200;
constexpr int SECONDS = 10;
constexpr int LINES = LINES_PER_SECOND * SECONDS;
constexpr int64_t INTERVAL_NS = NS_PER_S / LINES_PER_SECOND;
constexpr int64_t LEAD_NS = 50 * NS_PER_MS;     // between planning and the first line
constexpr int64_t DRAIN_NS = 5 * NS_PER_S;      // wait for stragglers after the last line
constexpr int64_t LATE_NS = 40 * NS_PER_MS;
constexpr size_t TEXT_LENGTH = 31;
constexpr int64_t EXPECTED = static_cast<int64_t>(LINES) * BENCH_PEERS;

struct latency_result {
  int64_t deliveries = 0;
  int64_t anomalies = 0;
  int64_t p50 = 0, p99 = 0, worst = 0, late = 0;
};

// Line i goes from user i % BENCH_USERS at first_ns + i * INTERVAL_NS.
void send_schedule(bench_env* env, int64_t first_ns, int* failures) {
  for (int i = 0; i < LINES; i++) {
    sleep_until_ns(first_ns + INTERVAL_NS * i);
    if (!user_send_chat(env, i % BENCH_USERS, i / BENCH_USERS, TEXT_LENGTH)) (*failures)++;
  }
}

void collect(bench_env* env, int64_t last_line_ns) {
  const int64_t give_up = last_line_ns + DRAIN_NS;
  while (env->stats.deliveries < EXPECTED && now_ns() < give_up) reader_poll(&env->reader, 20);
}

latency_result summarise(delivery_stats* stats) {
  latency_result result;
  result.deliveries = stats->deliveries;
  result.anomalies = stats->anomalies;
  std::vector<int64_t>& all = stats->latencies_ns;
  std::sort(all.begin(), all.end());
  result.p50 = percentile_of_sorted(all, 0.50);
  result.p99 = percentile_of_sorted(all, 0.99);
  result.worst = all.empty() ? 0 : all.back();
  result.late = all.end() - std::upper_bound(all.begin(), all.end(), LATE_NS);
  return result;
}

latency_result run_on_server(bench_env* env, int* failures) {
  stats_reset(&env->stats, BENCH_USERS, BENCH_USERS, 1, 0);
  env->stats.self_check = 1;
  env->stats.latencies_ns.reserve(static_cast<size_t>(EXPECTED));
  env->reader.stats = &env->stats;
  const int64_t first = now_ns() + LEAD_NS;
  std::thread sender(send_schedule, env, first, failures);
  collect(env, first + INTERVAL_NS * LINES);
  sender.join();
  return summarise(&env->stats);
}

latency_result run_on_floor(bench_env* env) {
  if (!floor_open(&env->floor, &env->reader)) return latency_result{};
  stats_reset(&env->stats, BENCH_USERS, BENCH_PEERS, 1, 0);
  env->stats.latencies_ns.reserve(static_cast<size_t>(EXPECTED));
  env->reader.stats = &env->stats;
  floor_plan plan;
  plan.pairs = &env->floor;
  plan.lines = LINES;
  plan.first_ns = now_ns() + LEAD_NS;
  plan.interval_ns = INTERVAL_NS;
  plan.text_length = TEXT_LENGTH;
  std::thread sender(floor_send, &plan);
  collect(env, plan.first_ns + INTERVAL_NS * LINES);
  floor_abort(&env->floor, &env->reader);
  sender.join();
  floor_close(&env->floor, &env->reader);
  return summarise(&env->stats);
}

double ms(int64_t ns) { return static_cast<double>(ns) / NS_PER_MS; }

}  // namespace

int scenario_latency(bench_env* env) {
  int failures = 0;
  const latency_result server = run_on_server(env, &failures);
  const latency_result floor = run_on_floor(env);
  env->reader.stats = nullptr;
  const int complete = server.deliveries == EXPECTED && server.anomalies == 0 && failures == 0;
  report_floor(&env->report, "latency", "p50", "ms", ms(server.p50), ms(floor.p50),
               floor.p50 > 0 ? static_cast<double>(server.p50) / floor.p50 : 0, "", VERDICT_NONE);
  const double p99_ratio = floor.p99 > 0 ? static_cast<double>(server.p99) / floor.p99 : 0;
  report_floor(&env->report, "latency", "p99", "ms", ms(server.p99), ms(floor.p99), p99_ratio,
               "ratio <= 1.5", verdict_of(complete && p99_ratio <= 1.5));
  report_floor(&env->report, "latency", "max", "ms", ms(server.worst), ms(floor.worst),
               floor.worst > 0 ? static_cast<double>(server.worst) / floor.worst : 0, "",
               VERDICT_NONE);
  report_floor(&env->report, "latency", "deliveries later than 40 ms", "", server.late,
               floor.late, NAN, "none", verdict_of(complete && server.late == 0));
  if (!complete) {
    report_note(&env->report,
                "latency: %lld of %lld deliveries, %lld out of order or repeated, %d sends failed",
                static_cast<long long>(server.deliveries), static_cast<long long>(EXPECTED),
                static_cast<long long>(server.anomalies), failures);
  }
  return complete;
}
