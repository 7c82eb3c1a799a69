// Latency: chat lines at a steady rate (200 and 500 per second) spread over
// the users for 10 s; how long each delivery takes from send to arrival,
// against one thread writing the same schedule straight to loopback sockets,
// each line as it falls due together with any others already due then.
#include <cstdio>

#include "bench_clock.h"
#include "bench_env.h"

namespace {

constexpr int64_t QUIET_NS = 200 * NS_PER_MS;  // between runs: the last one's lines are all in
constexpr int64_t QUIET_TIMEOUT_NS = 30 * NS_PER_S;
constexpr double P99_LIMIT = 1.5;

// One rate: the server's run, then the floor's; 1 when the server's was whole.
int run_rate(bench_env* env, int lines_per_second) {
  const latency_plan plan = latency_plan_of(lines_per_second, BENCH_PEERS);
  char scenario[24];
  snprintf(scenario, sizeof scenario, "latency %d/s", lines_per_second);
  wait_until_quiet(env, QUIET_NS, QUIET_TIMEOUT_NS);
  const latency_result server = latency_on_server(
      &env->reader, &env->stats, senders_of(env->users, BENCH_USERS), BENCH_USERS, plan);
  wait_until_quiet(env, QUIET_NS, QUIET_TIMEOUT_NS);
  latency_result floor;
  if (floor_open(&env->floor, &env->reader)) {
    floor = latency_on_floor(&env->reader, &env->stats, &env->floor, BENCH_USERS, plan);
    floor_close(&env->floor, &env->reader);
  }
  report_latency(&env->report, scenario, server, floor, plan, P99_LIMIT);
  const int complete = latency_complete(server, plan);
  if (complete && lines_per_second == 500) env->plain_p99_500_ns = server.p99;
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
