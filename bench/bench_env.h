// Everything the scenarios share: the server under test, the reader, the
// benchmark users' sessions, the floor pairs and the results.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_floors.h"
#include "bench_reader.h"
#include "bench_report.h"
#include "bench_server.h"

constexpr int RATE_LIMIT_LINES = 60;  // chat lines a user may send in one rate window
constexpr int DEFAULT_LATENCY_RATE = 200;  // chat lines per second of the latency run
constexpr int MAX_LATENCY_RATE = 1000;     // keeps every user within its rate window

struct bench_env {
  bench_server server;
  bench_reader reader;
  delivery_stats stats;
  bench_conn users[BENCH_USERS];      // the users' sessions, user n at index n
  char names[BENCH_USERS][16];        // "bu000".."bu499"
  char probe_name[16];                // the user that times logins beside the load
  int lobby_ready = 0;                // all BENCH_USERS are logged in and in the lobby
  long baseline_rss_kib = -1;         // server's resident memory before any login
  int latency_rate = DEFAULT_LATENCY_RATE;  // chat lines per second of the latency run
  memory_watch memory;                // the server's sampled resident memory
  floor_pairs floor;
  bench_report report;
};

// Sends user u's chat line number seq, with text_length characters of text,
// in one send, and counts it against the user's rate window. Returns 1, or 0
// when the line was not sent (send failure or the window is used up).
int user_send_chat(bench_env* env, int u, int seq, size_t text_length);

// The value below which fraction p of the sorted values lie (nearest rank).
int64_t percentile_of_sorted(const std::vector<int64_t>& sorted, double p);

// Number of descriptors the server process has open, or -1.
int server_descriptor_count(const bench_env* env);

// 1 while the server runs; otherwise notes that it has ended.
int server_still_running(bench_env* env, const char* before);

// The scenarios, in the order the benchmark runs them. Each adds its rows to
// env->report and returns 1 when it could run to the end.
int scenario_register(bench_env* env);
int scenario_logins(bench_env* env);
int scenario_login_all(bench_env* env);
int scenario_memory(bench_env* env, const char* figure);
int scenario_fanout(bench_env* env);
int scenario_latency(bench_env* env);
int scenario_stuck(bench_env* env);
int scenario_silent(bench_env* env);
