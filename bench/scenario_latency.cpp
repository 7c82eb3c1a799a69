// Latency: chat lines at a steady rate (200 and 500 per second) spread over
// the users for 10 s; how long each delivery takes from send to arrival,
// against one thread writing the same schedule straight to loopback sockets,
// each line as it falls due together with any others already due then.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "bench_clock.h"
#include "bench_env.h"
#include "bench_net.h"

namespace {

constexpr int SECONDS = 10;
constexpr int64_t LEAD_NS = 50 * NS_PER_MS;     // between planning and the first line
constexpr int64_t DRAIN_NS = 10 * NS_PER_S;     // wait for stragglers after the last line
constexpr int64_t QUIET_NS = 200 * NS_PER_MS;   // between runs: the last one's lines are all in
constexpr int64_t QUIET_TIMEOUT_NS = 30 * NS_PER_S;
constexpr int64_t LATE_NS = 40 * NS_PER_MS;
constexpr size_t TEXT_LENGTH = 31;

// The schedule: lines in all, one every interval_ns.
struct latency_plan {
  int lines;
  int64_t interval_ns;
  int64_t expected;  // deliveries: every line to every other member
};

latency_plan plan_of(int lines_per_second) {
  latency_plan plan;
  plan.lines = lines_per_second * SECONDS;
  plan.interval_ns = NS_PER_S / lines_per_second;
  plan.expected = static_cast<int64_t>(plan.lines) * BENCH_PEERS;
  return plan;
}

struct latency_result {
  int64_t deliveries = 0;
  int64_t anomalies = 0;
  int64_t p50 = 0, p99 = 0, worst = 0, late = 0;
  int64_t spread_p50 = 0, spread_p99 = 0;  // first to last arrival of one line
  int64_t queued = 0;                      // lines due before their predecessor was out
  int64_t handover_p50 = 0;                // last arrival of one line to the first of the next
  int64_t overtaken = 0;                   // lines that a line due later got ahead of
  int64_t most_overtakers = 0;             // most later lines that got ahead of one line
};

// Deliveries follow the order in which broadcasts got the lock; a line that
// lines due after it overtook waited while others were let in first.
void count_overtaking(const std::vector<int64_t>& first, latency_result* result) {
  for (size_t line = 0; line < first.size(); line++) {
    if (!first[line]) continue;
    int64_t overtakers = 0;
    for (size_t later = line + 1; later < first.size(); later++) {
      if (first[later] && first[later] < first[line]) overtakers++;
    }
    if (overtakers) result->overtaken++;
    if (overtakers > result->most_overtakers) result->most_overtakers = overtakers;
  }
}

// Line i goes from user i % BENCH_USERS at first_ns + i * interval.
void send_schedule(bench_env* env, latency_plan plan, int64_t first_ns, int* failures) {
  for (int i = 0; i < plan.lines; i++) {
    sleep_until_ns(first_ns + plan.interval_ns * i);
    if (!user_send_chat(env, i % BENCH_USERS, i / BENCH_USERS, TEXT_LENGTH)) (*failures)++;
  }
}

void collect(bench_env* env, const latency_plan& plan, int64_t last_line_ns) {
  const int64_t give_up = last_line_ns + DRAIN_NS;
  while (env->stats.deliveries < plan.expected && now_ns() < give_up) {
    reader_poll(&env->reader, 20);
  }
}

void start_run(bench_env* env, int recipients, const latency_plan& plan) {
  stats_reset(&env->stats, BENCH_USERS, recipients, 1, 0);
  stats_track_spread(&env->stats, plan.lines / BENCH_USERS + 1);
  env->stats.latencies_ns.reserve(static_cast<size_t>(plan.expected));
  env->reader.stats = &env->stats;
}

// Line i of the schedule is line i of the spread tables (seq * senders + sender).
// For a line that was due before the one ahead of it had reached everyone, the
// pause between the two shows what handing over from one broadcast to the
// next costs.
latency_result summarise(delivery_stats* stats, const latency_plan& plan, int64_t first_ns) {
  latency_result result;
  std::vector<int64_t> spreads, handovers;
  const std::vector<int64_t>& first = stats->line_first_ns;
  const std::vector<int64_t>& last = stats->line_last_ns;
  for (size_t line = 0; line < first.size(); line++) {
    if (first[line]) spreads.push_back(last[line] - first[line]);
    const size_t next = line + 1;
    if (next < first.size() && first[line] && first[next] &&
        first_ns + plan.interval_ns * static_cast<int64_t>(next) < last[line]) {
      handovers.push_back(first[next] - last[line]);
    }
  }
  result.queued = static_cast<int64_t>(handovers.size());
  count_overtaking(first, &result);
  std::sort(handovers.begin(), handovers.end());
  result.handover_p50 = percentile_of_sorted(handovers, 0.50);
  std::sort(spreads.begin(), spreads.end());
  result.spread_p50 = percentile_of_sorted(spreads, 0.50);
  result.spread_p99 = percentile_of_sorted(spreads, 0.99);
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

latency_result run_on_server(bench_env* env, const latency_plan& plan, int* failures) {
  start_run(env, BENCH_USERS, plan);
  env->stats.self_check = 1;
  const int64_t first = now_ns() + LEAD_NS;
  std::thread sender(send_schedule, env, plan, first, failures);
  collect(env, plan, first + plan.interval_ns * plan.lines);
  sender.join();
  return summarise(&env->stats, plan, first);
}

latency_result run_on_floor(bench_env* env, const latency_plan& plan) {
  if (!floor_open(&env->floor, &env->reader)) return latency_result{};
  start_run(env, BENCH_PEERS, plan);
  floor_plan sends;
  sends.pairs = &env->floor;
  sends.lines = plan.lines;
  sends.first_ns = now_ns() + LEAD_NS;
  sends.interval_ns = plan.interval_ns;
  sends.batch = FLOOR_BATCH_LINES;
  sends.text_length = TEXT_LENGTH;
  std::thread sender(floor_send, &sends);
  collect(env, plan, sends.first_ns + plan.interval_ns * plan.lines);
  floor_abort(&env->floor, &env->reader);
  sender.join();
  floor_close(&env->floor, &env->reader);
  return summarise(&env->stats, plan, sends.first_ns);
}

double ms(int64_t ns) { return static_cast<double>(ns) / NS_PER_MS; }

double ratio_of(int64_t server, int64_t floor) {
  return floor > 0 ? static_cast<double>(server) / static_cast<double>(floor) : 0;
}

void report_rate(bench_env* env, const char* scenario, const latency_result& server,
                 const latency_result& floor, int complete) {
  bench_report* report = &env->report;
  report_floor(report, scenario, "p50", "ms", ms(server.p50), ms(floor.p50),
               ratio_of(server.p50, floor.p50), "", VERDICT_NONE);
  const double p99_ratio = ratio_of(server.p99, floor.p99);
  report_floor(report, scenario, "p99", "ms", ms(server.p99), ms(floor.p99), p99_ratio,
               "ratio <= 1.5", verdict_of(complete && p99_ratio <= 1.5));
  report_floor(report, scenario, "max", "ms", ms(server.worst), ms(floor.worst),
               ratio_of(server.worst, floor.worst), "", VERDICT_NONE);
  report_floor(report, scenario, "deliveries later than 40 ms", "", server.late, floor.late, NAN,
               "none", verdict_of(complete && server.late == 0));
  report_floor(report, scenario, "one line's spread, p50", "ms", ms(server.spread_p50),
               ms(floor.spread_p50), ratio_of(server.spread_p50, floor.spread_p50), "",
               VERDICT_NONE);
  report_floor(report, scenario, "one line's spread, p99", "ms", ms(server.spread_p99),
               ms(floor.spread_p99), ratio_of(server.spread_p99, floor.spread_p99), "",
               VERDICT_NONE);
  report_floor(report, scenario, "lines queued behind another", "", server.queued, floor.queued,
               NAN, "", VERDICT_NONE);
  report_floor(report, scenario, "hand-over between them, p50", "ms", ms(server.handover_p50),
               ms(floor.handover_p50), NAN, "", VERDICT_NONE);
  report_floor(report, scenario, "lines overtaken by later ones", "", server.overtaken,
               floor.overtaken, NAN, "", VERDICT_NONE);
  report_floor(report, scenario, "most later lines ahead of one", "", server.most_overtakers,
               floor.most_overtakers, NAN, "", VERDICT_NONE);
}

// One rate: the server's run, then the floor's; 1 when the server's was whole.
int run_rate(bench_env* env, int lines_per_second) {
  const latency_plan plan = plan_of(lines_per_second);
  char scenario[24];
  snprintf(scenario, sizeof scenario, "latency %d/s", lines_per_second);
  int failures = 0;
  wait_until_quiet(env, QUIET_NS, QUIET_TIMEOUT_NS);
  const latency_result server = run_on_server(env, plan, &failures);
  wait_until_quiet(env, QUIET_NS, QUIET_TIMEOUT_NS);
  const latency_result floor = run_on_floor(env, plan);
  env->reader.stats = nullptr;
  const int complete =
      server.deliveries == plan.expected && server.anomalies == 0 && failures == 0;
  report_rate(env, scenario, server, floor, complete);
  if (!complete) {
    report_note(&env->report,
                "%s: %lld of %lld deliveries, %lld out of order or repeated, %d sends failed",
                scenario, static_cast<long long>(server.deliveries),
                static_cast<long long>(plan.expected), static_cast<long long>(server.anomalies),
                failures);
  }
  return complete;
}

}  // namespace

int scenario_latency(bench_env* env) {
  int complete = 1;
  for (int i = 0; i < env->latency_rate_count; i++) {
    complete &= run_rate(env, env->latency_rates[i]);
    if (!server_alive(&env->server)) return 0;
  }
  return complete;
}
