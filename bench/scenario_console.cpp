// A stalled console: the server's standard output is a pipe that nobody
// reads, so that it is full after the first few KiB of log lines. 500 users
// log in, the latency run at 500 lines/s goes on as in the normal run, one
// more LOGIN is timed, and SIGTERM must end the server with 0 within 2 s.
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>

#include "bench_clock.h"
#include "bench_side.h"
#include "bench_users.h"

namespace {

constexpr char SCENARIO[] = "console stall";
constexpr int USERS = BENCH_USERS;
constexpr int RATE = 500;
constexpr double P99_LIMIT = 1.5;  // against the normal run's p99
constexpr int64_t STOP_LIMIT_NS = 2 * NS_PER_S;
constexpr int64_t LOGIN_TIMEOUT_NS = 10 * NS_PER_S;
constexpr int64_t QUIET_NS = 200 * NS_PER_MS;
constexpr int64_t QUIET_TIMEOUT_NS = 30 * NS_PER_S;

double ms(int64_t ns) { return static_cast<double>(ns) / NS_PER_MS; }

// One LOGIN on a fresh connection, closed once answered. Returns its time in
// ns, or -1 when it was not answered with success.
int64_t timed_login(side_run* run, const char* name) {
  bench_conn conn;
  handshake_job job;
  job.username = name;
  job.conn = &conn;
  handshake_outcome outcome;
  run_handshakes(&run->reader, run->server.port, "LOGIN", &job, 1, 1, LOGIN_TIMEOUT_NS, &outcome);
  return outcome.accepted == 1 ? outcome.durations_ns[0] : -1;
}

long console_backlog(const side_run* run) {
  int waiting = -1;
  if (run->server.console_fd < 0 || ioctl(run->server.console_fd, FIONREAD, &waiting) != 0)
    return -1;
  return waiting;
}

void report_latency_rows(bench_env* env, const latency_result& server, const latency_plan& plan) {
  const int complete = latency_complete(server, plan);
  const int64_t normal = env->plain_p99_500_ns;
  const double ratio =
      normal > 0 ? static_cast<double>(server.p99) / static_cast<double>(normal) : NAN;
  report_floor(&env->report, SCENARIO, "p99 at 500/s vs normal run", "ms", ms(server.p99),
               normal > 0 ? ms(normal) : NAN, ratio, "ratio <= 1.5",
               verdict_of(complete && normal > 0 && ratio <= P99_LIMIT));
  report_value(&env->report, SCENARIO, "deliveries later than 40 ms", "", server.late, "",
               VERDICT_NONE);
  if (!complete) {
    report_note(&env->report, "%s: %lld of %lld deliveries, %lld anomalies, %d sends failed",
                SCENARIO, static_cast<long long>(server.deliveries),
                static_cast<long long>(plan.expected), static_cast<long long>(server.anomalies),
                server.failures);
  }
  if (normal <= 0) report_note(&env->report, "%s: no normal 500/s run to compare with", SCENARIO);
}

// Chat and a new login while the console is stalled. Returns 1 when both ran.
int run_chat(bench_env* env, side_run* run, std::vector<bench_conn>* users,
             const std::vector<std::string>& names) {
  if (!side_login(env, run, SCENARIO, users,
                  std::vector<std::string>(names.begin(), names.begin() + USERS), nullptr)) {
    report_value(&env->report, SCENARIO, "500 users logged in", "", 0, "all", VERDICT_MISSED);
    return 0;
  }
  reader_wait_quiet(&run->reader, QUIET_NS, QUIET_TIMEOUT_NS);
  const latency_plan plan = latency_plan_of(RATE, USERS - 1);
  const latency_result server =
      latency_on_server(&run->reader, &run->stats, senders_of(users->data(), USERS), USERS, plan);
  report_latency_rows(env, server, plan);
  const int64_t login_ns = timed_login(run, names[USERS].c_str());
  report_value(&env->report, SCENARIO, "a new LOGIN answered in", "ms",
               login_ns >= 0 ? ms(login_ns) : NAN, "answered", verdict_of(login_ns >= 0));
  return 1;
}

}  // namespace

int scenario_console(bench_env* env) {
  side_run run;
  std::vector<std::string> names = crowd_names(USERS);
  names.push_back("bprobe0");
  server_options options;
  options.accounts = names;
  options.console_unread = 1;
  // The probe's login comes on top of the chatting users.
  options.extra_conf = "max_clients=" + std::to_string(USERS + 10) + "\n";
  if (!side_start(env, &run, SCENARIO, options)) return 0;
  std::vector<bench_conn> users(USERS);
  for (int i = 0; i < USERS; i++) users[static_cast<size_t>(i)].index = i;
  const int chatted = run_chat(env, &run, &users, names);
  report_value(&env->report, SCENARIO, "bytes waiting in the console", "", console_backlog(&run),
               "", VERDICT_NONE);
  // SIGTERM with the sessions still open, as a service manager sends it.
  const int clean = side_stop(env, &run, SCENARIO);
  const double stop_s =
      run.server.stop_ns >= 0 ? static_cast<double>(run.server.stop_ns) / NS_PER_S : NAN;
  report_value(&env->report, SCENARIO, "exit 0 after SIGTERM within", "s", stop_s, "<= 2 s",
               verdict_of(clean && run.server.stop_ns <= STOP_LIMIT_NS));
  for (bench_conn& user : users) conn_close(&user);
  return chatted && clean;
}
