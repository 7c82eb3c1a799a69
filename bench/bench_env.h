// Everything the scenarios share: the server under test, the reader, the
// benchmark users' sessions, the floor pairs and the results.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_floors.h"
#include "bench_reader.h"
#include "bench_report.h"
#include "bench_runs.h"
#include "bench_server.h"
constexpr double IDLE_MEMORY_MIB = 16;   // the server's limit with 500 users in and idle
constexpr double BASE_MEMORY_MIB = 32;   // and under load, besides the stuck members' queues
constexpr int STUCK_MEMBERS = 10;        // members that stop reading in the stuck run

// The memory limit of a run in which STUCK_MEMBERS queues may fill up.
inline double stuck_memory_limit_mib() {
  return BASE_MEMORY_MIB + STUCK_MEMBERS * static_cast<double>(BENCH_MAX_SEND_QUEUE) / 1048576;
}
constexpr int MAX_LATENCY_RATES = 4;       // latency runs, one per rate
// The latency runs together send at most this many lines per second (for
// 10 s, over all users): that keeps every user within its rate window with
// lines to spare for the fan-out and the stuck readers.
constexpr int MAX_LATENCY_RATE_SUM = 1000;

struct bench_env {
  bench_server server;
  bench_reader reader;
  delivery_stats stats;
  bench_conn users[BENCH_USERS];      // the users' sessions, user n at index n
  char names[BENCH_USERS][16];        // "bu000".."bu499"
  char probe_name[16];                // the user that times logins beside the load
  int lobby_ready = 0;                // all BENCH_USERS are logged in and in the lobby
  long baseline_rss_kib = -1;         // server's resident memory before any login
  int latency_rates[MAX_LATENCY_RATES] = {200, 500};  // chat lines per second, one run each
  int latency_rate_count = 2;
  memory_watch memory;                // the server's sampled resident memory
  floor_pairs floor;
  bench_report report;
  int keep = 0;                       // keep the servers' directories
  int crowd_size = 10000;             // users of the crowd scenario
  const char* binary = nullptr;       // the server binary, for the scenarios' own servers
  long child_nofile = 0;              // the descriptor limit the bench was started with
  double plain_fanout_per_s = 0;      // the 500-user fan-out, for the TLS run's ratio
  int64_t plain_p99_500_ns = 0;       // p99 of the plain latency run at 500 lines/s
};

// Sends user u's chat line number seq, with text_length characters of text
// and a "\n", in one send, and counts it against the user's rate window.
// Returns 1, or 0 when the line was not sent (send failure or the window is
// used up).
int user_send_chat(bench_env* env, int u, int seq, size_t text_length);

// Sends a command such as "/rooms" for user u in one send, with a "\n" when
// the server ends its texts (and so cuts its input at line ends); a server
// that does not takes one receive as one command, line end included.
// Returns 1, or 0.
int user_send_command(bench_env* env, int u, const char* command);

// Reads and ignores whatever still arrives until nothing has come for
// quiet_ns, or timeout_ns has passed, so that stragglers of one run are not
// taken for deliveries of the next. Returns 1 when it went quiet.
int wait_until_quiet(bench_env* env, int64_t quiet_ns, int64_t timeout_ns);

// Number of descriptors the server process has open, or -1.
int server_descriptor_count(const bench_env* env);

// 1 while the server runs; otherwise notes that it has ended.
int server_still_running(bench_env* env, const char* before);

// The scenarios, in the order the benchmark runs them. Each adds its rows to
// env->report and returns 1 when it could run to the end.
int scenario_register(bench_env* env);
int scenario_logins(bench_env* env);
int scenario_login_all(bench_env* env);
int scenario_memory(bench_env* env, const char* figure, double limit_mib);
int scenario_fanout(bench_env* env);
int scenario_latency(bench_env* env);
int scenario_stuck(bench_env* env);
int scenario_silent(bench_env* env);

// The scenarios on servers of their own, after the main server has stopped.
int scenario_crowd(bench_env* env);    // login storm and 10,000 users
int scenario_console(bench_env* env);  // standard output a pipe nobody reads
int scenario_tls(bench_env* env);      // every connection over TLS
