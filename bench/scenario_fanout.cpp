// Fan-out: every user sends its lines as fast as the server takes them; how
// many deliveries per second reach the recipients, against one thread writing
// the same lines straight to loopback sockets, 80 lines per write (the
// batched floor) and one line per send (the one-send floor), and how many
// deliveries the server makes per second of its own CPU time.
#include "bench_clock.h"
#include "bench_env.h"

namespace {

constexpr int LINES_PER_USER = 10;
constexpr int64_t RUN_TIMEOUT_NS = 120 * NS_PER_S;
constexpr int64_t QUIET_NS = 200 * NS_PER_MS;  // before the floors: the server's run is over
constexpr int64_t QUIET_TIMEOUT_NS = 10 * NS_PER_S;
constexpr double BATCHED_TARGET = 0.6;
constexpr double CPU_TARGET = 3e6;  // deliveries per second of server CPU time

}  // namespace

int scenario_fanout(bench_env* env) {
  const int64_t cpu_before = server_cpu_ns(&env->server);
  const fanout_result server =
      fanout_on_server(&env->reader, &env->stats, senders_of(env->users, BENCH_USERS),
                       LINES_PER_USER, BENCH_PEERS, BENCH_USERS, RUN_TIMEOUT_NS);
  const int64_t cpu_after = server_cpu_ns(&env->server);
  wait_until_quiet(env, QUIET_NS, QUIET_TIMEOUT_NS);
  fanout_result batched, one_send;
  if (floor_open(&env->floor, &env->reader)) {
    batched = fanout_on_floor(&env->reader, &env->stats, &env->floor, BENCH_USERS, LINES_PER_USER,
                              FLOOR_BATCH_LINES, RUN_TIMEOUT_NS);
    floor_close(&env->floor, &env->reader);
  }
  if (floor_open(&env->floor, &env->reader)) {
    one_send = fanout_on_floor(&env->reader, &env->stats, &env->floor, BENCH_USERS, LINES_PER_USER,
                               1, RUN_TIMEOUT_NS);
    floor_close(&env->floor, &env->reader);
  }
  const int complete = server.deliveries == server.expected && server.anomalies == 0;
  if (complete) env->plain_fanout_per_s = server.per_second;
  const double ratio = ratio_of(server.per_second, batched.per_second);
  report_floor(&env->report, "fan-out", "deliveries/s, batched floor", "1/s", server.per_second,
               batched.per_second, ratio, "ratio >= 0.6",
               verdict_of(complete && ratio >= BATCHED_TARGET));
  report_floor(&env->report, "fan-out", "deliveries/s, one-send floor", "1/s", server.per_second,
               one_send.per_second, ratio_of(server.per_second, one_send.per_second), "",
               VERDICT_NONE);
  const double cpu_s = static_cast<double>(cpu_after - cpu_before) / NS_PER_S;
  const double per_cpu_s = cpu_before >= 0 && cpu_s > 0 ? server.deliveries / cpu_s : 0;
  report_value(&env->report, "fan-out", "deliveries per server CPU s", "1/s", per_cpu_s,
               ">= 3000000", verdict_of(complete && per_cpu_s >= CPU_TARGET));
  report_value(&env->report, "fan-out", "server CPU time", "s", cpu_s, "", VERDICT_NONE);
  note_fanout(&env->report, "fan-out", server);
  note_fanout(&env->report, "fan-out batched floor", batched);
  note_fanout(&env->report, "fan-out one-send floor", one_send);
  return complete;
}
