// Scenarios at the door: registering the users, the login rate against the
// crypt floor, logging everyone in, the server's memory, and logins while
// silent peers hold connections open.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_clock.h"
#include "bench_env.h"
#include "bench_net.h"
#include "bench_users.h"

namespace {

// The scenarios push batches of registrations and logins through run_handshakes, then turn the
// counts and times in its outcome into report rows. They share one bench_env: the logins use the
// same names that scenario_register sends, and all reading goes through env->reader. Most batches
// use connection records local to the call, whereas scenario_login_all fills env->users and sets
// lobby_ready for whoever runs later. The verdict in a row and the return value are separate, so a
// scenario can miss its target and still return 1.
constexpr int HANDSHAKE_WINDOW = 50;      // connections handshaking at once
constexpr int LOGIN_COUNT = 1000;         // logins timed against the crypt floor
constexpr int64_t CRYPT_FLOOR_NS = 2 * NS_PER_S;
constexpr int SILENT_PEERS = 400;
constexpr int PROBE_LOGINS = 10;
constexpr int64_t HANDSHAKE_TIMEOUT_NS = 120 * NS_PER_S;
constexpr int64_t LOBBY_WAIT_NS = 15 * NS_PER_S;

// Writes nothing when every handshake went through at the first try. Repeats get a note of their
// own because they are counted apart from refusals and failures.
void note_outcome(bench_env* env, const char* what, const handshake_outcome& outcome) {
  if (outcome.refused || outcome.failed) {
    report_note(&env->report, "%s: %d accepted, %d refused, %d failed", what, outcome.accepted,
                outcome.refused, outcome.failed);
  }
  if (outcome.full_retries) {
    report_note(&env->report, "%s: %d logins found the server full and were repeated", what,
                outcome.full_retries);
  }
}

// Logins close at once, so each job gets a connection record of its own.
int timed_logins(bench_env* env, const char* const* names, int count, int window,
                 handshake_outcome* outcome) {
  // Both vectors get their full size here and must not grow afterwards: each job holds a pointer
  // into conns, which a reallocation would leave dangling.
  std::vector<bench_conn> conns(static_cast<size_t>(count));
  std::vector<handshake_job> jobs(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    conns[static_cast<size_t>(i)].index = i;
    jobs[static_cast<size_t>(i)].username = names[i];
    jobs[static_cast<size_t>(i)].conn = &conns[static_cast<size_t>(i)];
  }
  return run_handshakes(&env->reader, env->server.port, "LOGIN", jobs.data(), count, window,
                        HANDSHAKE_TIMEOUT_NS, outcome);
}

}  // namespace

int scenario_register(bench_env* env) {
  // The one beyond BENCH_USERS is the probe account, which scenario_silent logs in with.
  const int count = BENCH_USERS + 1;
  std::vector<bench_conn> conns(static_cast<size_t>(count));
  std::vector<handshake_job> jobs(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    jobs[static_cast<size_t>(i)].username = i < BENCH_USERS ? env->names[i] : env->probe_name;
    jobs[static_cast<size_t>(i)].conn = &conns[static_cast<size_t>(i)];
  }
  handshake_outcome outcome;
  const int ok = run_handshakes(&env->reader, env->server.port, "REGISTER", jobs.data(), count,
                                HANDSHAKE_WINDOW, HANDSHAKE_TIMEOUT_NS, &outcome);
  note_outcome(env, "registration", outcome);
  // The span runs from the first start to the last finish, so handshakes that overlap are not
  // counted twice: 300 accepted in 2 s gives 150 per second.
  const double seconds =
      static_cast<double>(outcome.last_done_ns - outcome.first_start_ns) / NS_PER_S;
  report_value(&env->report, "register", "REGISTERs per second", "1/s",
               seconds > 0 ? outcome.accepted / seconds : 0, "", VERDICT_NONE);
  return ok;
}

int scenario_logins(bench_env* env) {
  // Other load on the machine can only slow one thread down, so the floor is
  // the better of a measurement before and one after the logins.
  const double floor_before = crypt_rate(CRYPT_FLOOR_NS);
  std::vector<const char*> names(LOGIN_COUNT);
  // Names wrap round when there are fewer users than logins, so one account logs in several times,
  // its turns BENCH_USERS jobs apart.
  for (int i = 0; i < LOGIN_COUNT; i++) names[static_cast<size_t>(i)] = env->names[i % BENCH_USERS];
  handshake_outcome outcome;
  timed_logins(env, names.data(), LOGIN_COUNT, HANDSHAKE_WINDOW, &outcome);
  note_outcome(env, "logins", outcome);
  const double floor_after = crypt_rate(CRYPT_FLOOR_NS);
  const double floor = floor_before > floor_after ? floor_before : floor_after;
  const double seconds =
      static_cast<double>(outcome.last_done_ns - outcome.first_start_ns) / NS_PER_S;
  const double rate = seconds > 0 ? outcome.accepted / seconds : 0;
  // At 90 logins/s against a floor of 100 crypt/s the ratio is 0.9, which just meets the target. A
  // floor of 0 gives ratio 0 and so a miss.
  const double ratio = floor > 0 ? rate / floor : 0;
  report_floor(&env->report, "logins", "LOGINs/s vs crypt/s", "1/s", rate, floor, ratio,
               "ratio >= 0.9", verdict_of(ratio >= 0.9 && outcome.accepted == LOGIN_COUNT));
  // A slow run still returns 1 as long as every login was accepted; only the row shows the missed
  // ratio.
  return outcome.accepted == LOGIN_COUNT;
}

int scenario_login_all(bench_env* env) {
  std::vector<handshake_job> jobs(BENCH_USERS);
  for (int i = 0; i < BENCH_USERS; i++) {
    env->users[i].index = i;
    jobs[static_cast<size_t>(i)].username = env->names[i];
    jobs[static_cast<size_t>(i)].conn = &env->users[i];
    // These sessions have to outlast the handshake: the wait below counts the lines that arrive on
    // user 0's connection.
    jobs[static_cast<size_t>(i)].keep = 1;
  }
  // User 0 first and alone: every later arrival is then announced to it, and
  // its count of announcements shows when the whole lobby is in place.
  handshake_outcome first, rest;
  int ok = run_handshakes(&env->reader, env->server.port, "LOGIN", jobs.data(), 1, 1,
                          HANDSHAKE_TIMEOUT_NS, &first);
  // The && skips the remaining logins when user 0 could not get in.
  ok = ok && run_handshakes(&env->reader, env->server.port, "LOGIN", jobs.data() + 1,
                            BENCH_USERS - 1, HANDSHAKE_WINDOW, HANDSHAKE_TIMEOUT_NS, &rest);
  note_outcome(env, "session logins", rest);
  if (!ok) return 0;
  const int64_t deadline = now_ns() + LOBBY_WAIT_NS;
  // Polling is what moves presence_lines forward, so the loop must keep reading rather than just
  // sleep.
  while (env->users[0].presence_lines < BENCH_PEERS && now_ns() < deadline) {
    reader_poll(&env->reader, 20);
  }
  // Tests the count, not the clock, so arrivals read in the very last poll still count.
  if (env->users[0].presence_lines < BENCH_PEERS) {
    report_note(&env->report, "only %d of %d arrivals were announced in the lobby",
                env->users[0].presence_lines, BENCH_PEERS);
    return 0;
  }
  env->lobby_ready = 1;
  return 1;
}

// Returns 1 once the peak could be read, even if it is over the limit.
int scenario_memory(bench_env* env, const char* figure, double limit_mib) {
  const long peak = server_peak_kib(&env->server, &env->memory);
  if (peak < 0) return 0;
  // KiB to MiB: a peak of 51200 becomes 50.
  const double mib = peak / 1024.0;
  char target[32];
  snprintf(target, sizeof target, "< %.0f MiB", limit_mib);
  report_value(&env->report, "memory", figure, "MiB", mib, target, verdict_of(mib < limit_mib));
  // The per-user row depends on the label's text: a figure without "500" in it, or a negative
  // baseline, leaves the row out.
  if (env->baseline_rss_kib >= 0 && strstr(figure, "500") != nullptr) {
    report_value(&env->report, "memory", "per user (above idle)", "KiB",
                 static_cast<double>(peak - env->baseline_rss_kib) / BENCH_USERS, "",
                 VERDICT_NONE);
  }
  return 1;
}

int scenario_silent(bench_env* env) {
  int silent[SILENT_PEERS];
  int opened = 0;
  // After a failed connect, opened is the number of valid descriptors at the front of the array,
  // and close_all is given just those.
  for (; opened < SILENT_PEERS; opened++) {
    silent[opened] = tcp_connect_loopback(env->server.port, 3000);
    if (silent[opened] < 0) break;
  }
  if (opened < SILENT_PEERS) {
    report_note(&env->report, "silent peers: only %d of %d connected", opened, SILENT_PEERS);
  }
  // Give the acceptor a moment to take them all off the backlog, so that the
  // probes meet them as accepted connections rather than queued ones.
  const int64_t settle_until = now_ns() + 200 * NS_PER_MS;
  while (now_ns() < settle_until) reader_poll(&env->reader, 10);
  // Counted while the silent peers are still connected and before the probes add connections.
  const int descriptors = server_descriptor_count(env);
  const char* names[PROBE_LOGINS];
  for (const char*& name : names) name = env->probe_name;
  handshake_outcome outcome;
  // A window of 1 runs the probes one after another, so they don't slow each other and the delay
  // measured comes from elsewhere.
  timed_logins(env, names, PROBE_LOGINS, 1, &outcome);
  note_outcome(env, "probe logins", outcome);
  std::vector<int64_t> sorted = outcome.durations_ns;
  std::sort(sorted.begin(), sorted.end());
  // With no durations the worst becomes 1e9 ms, which cannot pass the 100 ms limit. Otherwise ns
  // become ms: 42,000,000 gives 42.
  const double worst = sorted.empty() ? 1e9 : sorted.back() / 1e6;
  const int all = outcome.accepted == PROBE_LOGINS;
  report_value(&env->report, "silent peers", "LOGIN time, median", "ms",
               sorted.empty() ? 0 : percentile_of_sorted(sorted, 0.5) / 1e6, "", VERDICT_NONE);
  report_value(&env->report, "silent peers", "LOGIN time, worst of 10", "ms", worst, "< 100 ms",
               verdict_of(worst < 100 && all));
  report_value(&env->report, "silent peers", "server descriptors open", "", descriptors, "",
               VERDICT_NONE);
  // Closed only after the probes are done, since the open connections are the load being tested.
  close_all(silent, opened);
  return all;
}
