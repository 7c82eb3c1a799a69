// Stuck readers: ten members stop reading while the others send long lines;
// how long live members wait meanwhile, whether the server drops all ten, and
// how much memory their unsent lines take. The run goes on until the lobby
// has lost them or the live members' rate windows are used up, however long
// the server takes to give up on a member.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "bench_clock.h"
#include "bench_env.h"
#include "bench_net.h"

namespace {

constexpr int STUCK = STUCK_MEMBERS;
constexpr int OBSERVER = 0;               // asks "/rooms" and sends no chat lines
constexpr size_t TEXT_LENGTH = 1000;
constexpr int64_t ROOMS_EVERY_NS = 100 * NS_PER_MS;
constexpr int64_t RUN_TIMEOUT_NS = 150 * NS_PER_S;
constexpr int64_t SETTLE_NS = 3 * NS_PER_S;       // for lines in flight after the last drop
constexpr int64_t DRAIN_TIMEOUT_NS = 10 * NS_PER_S;
constexpr int64_t LIVE_GAP_LIMIT_NS = 100 * NS_PER_MS;
constexpr char QUEUE_DROP_TEXT[] = "Send queue of";  // the server's WARN line for a drop

int stuck_user(int k) { return 5 + k * (BENCH_USERS / STUCK); }

int is_stuck(int u) { return u % (BENCH_USERS / STUCK) == 5; }

struct stuck_run {
  int64_t start_ns = 0;
  int64_t all_dropped_ns = 0;
  int last_members = -1;
  int sends_failed = 0;
  int64_t lines_sent = 0;
  int64_t last_ask_ns = 0;
};

// Asks for the room list when no answer is outstanding, and reads the member
// count of the answers. Returns 1 once the lobby has lost all stuck members.
int watch_members(bench_env* env, stuck_run* run, int* seen_replies, int64_t* asked_ns) {
  bench_conn* observer = &env->users[OBSERVER];
  const int64_t now = now_ns();
  if (observer->room_replies > *seen_replies) {
    *seen_replies = observer->room_replies;
    *asked_ns = 0;
    run->last_members = observer->room_members;
    if (run->last_members <= BENCH_USERS - STUCK) {
      run->all_dropped_ns = now;
      return 1;
    }
  }
  if (*asked_ns == 0 && now - run->last_ask_ns >= ROOMS_EVERY_NS) {
    user_send_command(env, OBSERVER, "/rooms");
    *asked_ns = run->last_ask_ns = now;
  }
  return 0;
}

int lines_in_flight(const bench_env* env, const int* next_seq) {
  int count = 0;
  for (int u = 0; u < BENCH_USERS; u++) {
    if (next_seq[u] > 0 && env->stats.observed[u] < next_seq[u] - 1) count++;
  }
  return count;
}

// Live users send their next line once the previous one has been seen, until
// the stuck members are gone, their rate windows are used up or time is over.
void run_senders(bench_env* env, stuck_run* run) {
  int next_seq[BENCH_USERS] = {0};
  run->start_ns = now_ns();
  for (int u = 0; u < BENCH_USERS; u++) {
    if (u == OBSERVER || is_stuck(u)) continue;
    if (user_send_chat(env, u, 0, TEXT_LENGTH)) {
      next_seq[u] = 1;
      run->lines_sent++;
    }
  }
  int seen_replies = env->users[OBSERVER].room_replies;
  int64_t asked_ns = 0, stopped_ns = 0;
  while (now_ns() - run->start_ns < RUN_TIMEOUT_NS) {
    reader_poll(&env->reader, 10);
    for (int s : env->stats.newly_observed) {
      if (stopped_ns || env->stats.observed[s] < next_seq[s] - 1) continue;
      if (user_send_chat(env, s, next_seq[s], TEXT_LENGTH)) {
        next_seq[s]++;
        run->lines_sent++;
      } else if (env->users[s].lines_sent < RATE_LIMIT_LINES) {
        run->sends_failed++;
      }
    }
    env->stats.newly_observed.clear();
    const int in_flight = lines_in_flight(env, next_seq);
    if (!stopped_ns && (watch_members(env, run, &seen_replies, &asked_ns) || in_flight == 0)) {
      stopped_ns = now_ns();
    }
    if (stopped_ns && (in_flight == 0 || now_ns() - stopped_ns > SETTLE_NS)) break;
  }
}

// Reads what a stuck member was sent until the server's end of its connection
// shows (end of stream or reset). Returns 1 when it did; adds the bytes read.
int drain_stuck(int fd, int64_t deadline, int64_t* bytes) {
  char buffer[65536];
  while (now_ns() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      *bytes += got;
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return 1;
    }
  }
  return 0;
}

// The chat line the server makes of each live member's text for every other member.
constexpr double LINE_BYTES = TEXT_LENGTH + sizeof "[lobby] bu00000: \n" - 1;

void report_results(bench_env* env, const stuck_run& run, int64_t longest_gap, int dropped,
                    int live_closed, int closed_by_server, int64_t backlog, double peak_mib) {
  bench_report* report = &env->report;
  const char* scenario = "stuck readers";
  report_value(report, scenario, "longest gap of a live member", "ms",
               static_cast<double>(longest_gap) / NS_PER_MS, "< 100 ms",
               verdict_of(longest_gap < LIVE_GAP_LIMIT_NS && live_closed == 0));
  report_value(report, scenario, "members dropped", "", dropped, "all 10",
               verdict_of(dropped == STUCK && live_closed == 0));
  char target[32];
  snprintf(target, sizeof target, "< %.0f MiB", stuck_memory_limit_mib());
  report_value(report, scenario, "peak RSS until then", "MiB", peak_mib, target,
               verdict_of(peak_mib > 0 && peak_mib < stuck_memory_limit_mib()));
  const double drop_s =
      run.all_dropped_ns ? static_cast<double>(run.all_dropped_ns - run.start_ns) / NS_PER_S : NAN;
  report_value(report, scenario, "time until all dropped", "s", drop_s, "", VERDICT_NONE);
  report_value(report, scenario, "sent past each stuck member", "MiB",
               static_cast<double>(run.lines_sent) * LINE_BYTES / 1048576, "", VERDICT_NONE);
  report_value(report, scenario, "stuck connections ended", "", closed_by_server, "",
               VERDICT_NONE);
  report_value(report, scenario, "backlog read per stuck member", "KiB",
               static_cast<double>(backlog) / STUCK / 1024, "", VERDICT_NONE);
  report_value(report, scenario, "send-queue drops logged", "",
               server_log_count(&env->server, QUEUE_DROP_TEXT), "", VERDICT_NONE);
  if (live_closed || dropped > STUCK || run.sends_failed) {
    report_note(report, "stuck readers: %d live members lost their connection, %d sends failed",
                live_closed, run.sends_failed);
  }
  if (dropped < STUCK && run.all_dropped_ns == 0) {
    report_note(report, "stuck readers: the lobby still had %d members when the run ended",
                run.last_members);
  }
}

}  // namespace

int scenario_stuck(bench_env* env) {
  stats_reset(&env->stats, BENCH_USERS, BENCH_USERS, 0, 1);
  env->stats.self_check = 1;
  env->reader.stats = &env->stats;
  for (int k = 0; k < STUCK; k++) reader_unwatch(&env->reader, &env->users[stuck_user(k)]);
  const int64_t start = now_ns();
  for (bench_conn& user : env->users) {
    user.last_arrival_ns = start;
    user.longest_gap_ns = 0;
  }
  stuck_run run;
  run_senders(env, &run);
  env->reader.stats = nullptr;

  int64_t longest_gap = 0;
  int live_closed = 0;
  for (int u = 0; u < BENCH_USERS; u++) {
    if (is_stuck(u)) continue;
    if (env->users[u].longest_gap_ns > longest_gap) longest_gap = env->users[u].longest_gap_ns;
    if (env->users[u].closed) live_closed++;
  }
  int closed_by_server = 0;
  int64_t backlog = 0;
  const int64_t drain_deadline = now_ns() + DRAIN_TIMEOUT_NS;
  for (int k = 0; k < STUCK; k++) {
    bench_conn* user = &env->users[stuck_user(k)];
    closed_by_server += drain_stuck(user->fd, drain_deadline, &backlog);
    conn_close(user);
    user->closed = 1;
  }

  const int dropped = run.last_members >= 0 ? BENCH_USERS - run.last_members : 0;
  const double peak_mib = server_peak_kib(&env->server, &env->memory) / 1024.0;
  report_results(env, run, longest_gap, dropped, live_closed, closed_by_server, backlog,
                 peak_mib);
  return dropped == STUCK;
}
