// Every connection over TLS, on a server given a self-signed certificate: a
// storm of 1,000 handshakes and LOGINs at once, then 500 users for the
// fan-out and the latency run at 500 lines/s, each against the same figure
// of the plain run.
#include <cmath>

#include "bench_clock.h"
#include "bench_side.h"
#include "bench_storm.h"

namespace {

// Starts a server of its own with one account per storm connection and runs three steps on it in a
// fixed order: the storm, whose connections are closed again, then the fan-out and the latency run
// on one shared set of logged-in users. The steps share the reader and stats of the side_run, with
// a wait for quiet between them. The ratios divide by figures that the plain scenarios store in
// the bench_env after a complete run, so those must have run before. The returned status covers
// the storm and the login; the other two steps show their outcome in the report alone.
constexpr char SCENARIO[] = "tls";
constexpr int STORM = 1000;
constexpr int USERS = BENCH_USERS;
constexpr int FANOUT_LINES = 10;
constexpr int64_t FANOUT_TIMEOUT_NS = 120 * NS_PER_S;
constexpr int64_t STORM_TIMEOUT_NS = 60 * NS_PER_S;
constexpr double FANOUT_TARGET = 0.85;  // of the plain fan-out
constexpr double P99_LIMIT = 1.25;      // of the plain p99
constexpr int RATE = 500;
constexpr int64_t QUIET_NS = 300 * NS_PER_MS;
constexpr int64_t QUIET_TIMEOUT_NS = 30 * NS_PER_S;

double ms(int64_t ns) { return static_cast<double>(ns) / NS_PER_MS; }

int storm_step(bench_env* env, side_run* run, const tls_client* tls,
               const std::vector<std::string>& names) {
  std::vector<bench_conn> conns(STORM);
  for (int i = 0; i < STORM; i++) conns[static_cast<size_t>(i)].index = i;
  storm_outcome storm;
  run_storm(&run->reader, run->server.port, &conns, names, tls, STORM_TIMEOUT_NS, nullptr, &storm);
  // NAN stands for "no figure" when nothing was answered, since there is then no end point to
  // subtract from. A first send at 2.0 s and a last answer at 3.5 s give 1.5.
  const double seconds =
      storm.last_answer_ns > 0
          ? static_cast<double>(storm.last_answer_ns - storm.first_sent_ns) / NS_PER_S
          : NAN;
  report_value(&env->report, "tls storm", "handshakes+LOGINs answered", "", storm.answered,
               "all 1000", verdict_of(storm.answered == STORM));
  report_value(&env->report, "tls storm", "last answer after", "s", seconds, "", VERDICT_NONE);
  if (storm.answered < STORM) {
    report_note(&env->report, "tls storm: %d connected, %d answered, %d refused, %d failed",
                storm.connected, storm.answered, storm.refused, storm.failed);
  }
  // conns ends with this function, so each connection leaves the reader before its descriptor is
  // closed and its memory goes.
  for (bench_conn& conn : conns) {
    reader_unwatch(&run->reader, &conn);
    conn_close(&conn);
  }
  // The same server is measured next, so what the closing connections still cause should be over
  // by then; the wait gives up after 30 s.
  reader_wait_quiet(&run->reader, QUIET_NS, QUIET_TIMEOUT_NS);
  return storm.answered == STORM;
}

// Each line goes to everyone but its sender: 500 users with 10 lines and 499 peers make 2,495,000
// deliveries. The verdict needs all of them without anomalies, so a fast run that lost lines does
// not pass.
void fanout_step(bench_env* env, side_run* run, std::vector<bench_conn>* users) {
  const fanout_result server =
      fanout_on_server(&run->reader, &run->stats, senders_of(users->data(), USERS), FANOUT_LINES,
                       USERS - 1, USERS, FANOUT_TIMEOUT_NS);
  const int complete = server.deliveries == server.expected && server.anomalies == 0;
  const double plain = env->plain_fanout_per_s;
  // Higher is better here: 1,800,000/s against a plain 2,000,000/s gives 0.9 and passes. Without a
  // plain figure the ratio is NAN and the target is missed.
  const double ratio = plain > 0 ? server.per_second / plain : NAN;
  report_floor(&env->report, SCENARIO, "fan-out/s vs plain run", "1/s", server.per_second,
               plain > 0 ? plain : NAN, ratio, "ratio >= 0.85",
               verdict_of(complete && plain > 0 && ratio >= FANOUT_TARGET));
  note_fanout(&env->report, "tls fan-out", server);
}

void latency_step(bench_env* env, side_run* run, std::vector<bench_conn>* users) {
  // Fan-out lines still on their way would delay the timed ones and count against this run.
  reader_wait_quiet(&run->reader, QUIET_NS, QUIET_TIMEOUT_NS);
  const latency_plan plan = latency_plan_of(RATE, USERS - 1);
  const latency_result server =
      latency_on_server(&run->reader, &run->stats, senders_of(users->data(), USERS), USERS, plan);
  const int complete = latency_complete(server, plan);
  const int64_t plain = env->plain_p99_500_ns;
  // Lower is better here, the reverse of the fan-out: 5 ms against a plain 4 ms gives 1.25, which
  // just passes.
  const double ratio =
      plain > 0 ? static_cast<double>(server.p99) / static_cast<double>(plain) : NAN;
  report_floor(&env->report, SCENARIO, "p99 at 500/s vs plain run", "ms", ms(server.p99),
               plain > 0 ? ms(plain) : NAN, ratio, "ratio <= 1.25",
               verdict_of(complete && plain > 0 && ratio <= P99_LIMIT));
  // complete is part of the verdict because a lost line is never late; a run that lost some could
  // otherwise show "none" and pass.
  report_value(&env->report, SCENARIO, "deliveries later than 40 ms", "", server.late, "none",
               verdict_of(complete && server.late == 0));
  report_value(&env->report, SCENARIO, "max at 500/s", "ms", ms(server.worst), "", VERDICT_NONE);
  if (!complete) {
    report_note(&env->report, "tls 500/s: %lld of %lld deliveries, %lld anomalies, %d sends failed",
                static_cast<long long>(server.deliveries), static_cast<long long>(plan.expected),
                static_cast<long long>(server.anomalies), server.failures);
  }
}

}  // namespace

int scenario_tls(bench_env* env) {
  tls_client tls;
  if (!tls_client_open(&tls)) {
    report_note(&env->report, "tls: no TLS client context");
    return 0;
  }
  side_run run;
  const std::vector<std::string> names = crowd_names(STORM);
  server_options options;
  options.accounts = names;
  options.tls = 1;
  // 100 places above the storm's 1,000 connections, so that the client limit is not what turns one
  // of them away.
  options.extra_conf = "max_clients=" + std::to_string(STORM + 100) + "\n";
  if (!side_start(env, &run, SCENARIO, options)) return 0;
  // A storm that falls short does not end the scenario; its result is kept for the return value
  // while the other steps still run.
  const int stormed = storm_step(env, &run, &tls, names);
  std::vector<bench_conn> users(USERS);
  for (int i = 0; i < USERS; i++) users[static_cast<size_t>(i)].index = i;
  int ok = 0;
  // The users log in under the first 500 of the storm's names, which storm_step has released by
  // closing its connections.
  if (side_login(env, &run, SCENARIO, &users,
                 std::vector<std::string>(names.begin(), names.begin() + USERS), &tls)) {
    fanout_step(env, &run, &users);
    latency_step(env, &run, &users);
    ok = stormed;
  } else {
    // The value is 0 however many users did get in, as neither measurement runs without the full
    // set.
    report_value(&env->report, SCENARIO, "500 TLS users logged in", "", 0, "all", VERDICT_MISSED);
  }
  side_stop(env, &run, SCENARIO);  // with the users still in, as in the crowd
  for (bench_conn& user : users) conn_close(&user);
  if (env->plain_fanout_per_s <= 0 || env->plain_p99_500_ns <= 0) {
    report_note(&env->report, "tls: the plain fan-out or 500/s run is missing for the ratios");
  }
  return ok;
}
