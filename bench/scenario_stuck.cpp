// Stuck readers: ten members stop reading while the others send long lines;
// how long live members wait meanwhile, and whether the server drops all ten.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "bench_clock.h"
#include "bench_env.h"
#include "bench_net.h"

namespace {

constexpr int STUCK = 10;
constexpr int OBSERVER = 0;               // asks "/rooms" and sends no chat lines
constexpr size_t TEXT_LENGTH = 1000;
constexpr int64_t ROOMS_EVERY_NS = 100 * NS_PER_MS;
constexpr int64_t RUN_TIMEOUT_NS = 150 * NS_PER_S;
constexpr int64_t SETTLE_NS = 3 * NS_PER_S;       // for lines in flight after the last drop
constexpr int64_t DRAIN_TIMEOUT_NS = 10 * NS_PER_S;
constexpr char ROOMS_COMMAND[] = "/rooms";

int stuck_user(int k) { return 5 + k * (BENCH_USERS / STUCK); }

int is_stuck(int u) { return u % (BENCH_USERS / STUCK) == 5; }

struct stuck_run {
  int64_t start_ns = 0;
  int64_t all_dropped_ns = 0;
  int last_members = -1;
  int sends_failed = 0;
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
    send_once(observer->fd, ROOMS_COMMAND, sizeof ROOMS_COMMAND - 1);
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
    if (user_send_chat(env, u, 0, TEXT_LENGTH)) next_seq[u] = 1;
  }
  int seen_replies = env->users[OBSERVER].room_replies;
  int64_t asked_ns = 0, stopped_ns = 0;
  while (now_ns() - run->start_ns < RUN_TIMEOUT_NS) {
    reader_poll(&env->reader, 10);
    for (int s : env->stats.newly_observed) {
      if (stopped_ns || env->stats.observed[s] < next_seq[s] - 1) continue;
      if (user_send_chat(env, s, next_seq[s], TEXT_LENGTH)) {
        next_seq[s]++;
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
    close(user->fd);
    user->fd = -1;
    user->closed = 1;
  }

  const int dropped = run.last_members >= 0 ? BENCH_USERS - run.last_members : 0;
  const double gap_s = static_cast<double>(longest_gap) / NS_PER_S;
  report_value(&env->report, "stuck readers", "longest gap of a live member", "s", gap_s, "",
               VERDICT_NONE);
  report_value(&env->report, "stuck readers", "longest gap per stuck member", "s", gap_s / STUCK,
               "<= 2 s", verdict_of(gap_s / STUCK <= 2.0));
  report_value(&env->report, "stuck readers", "time until all dropped", "s",
               run.all_dropped_ns ? static_cast<double>(run.all_dropped_ns - run.start_ns) / NS_PER_S
                                  : NAN,
               "", VERDICT_NONE);
  report_value(&env->report, "stuck readers", "members dropped", "", dropped, "all 10",
               verdict_of(dropped == STUCK && live_closed == 0));
  report_value(&env->report, "stuck readers", "stuck connections ended", "", closed_by_server,
               "", VERDICT_NONE);
  report_value(&env->report, "stuck readers", "backlog read per stuck member", "KiB",
               static_cast<double>(backlog) / STUCK / 1024, "", VERDICT_NONE);
  if (live_closed || dropped > STUCK || run.sends_failed) {
    report_note(&env->report, "stuck readers: %d live members lost their connection, %d sends failed",
                live_closed, run.sends_failed);
  }
  return dropped == STUCK;
}
