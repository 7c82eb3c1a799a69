// Helpers shared by the scenarios.
#include "bench_env.h"

#include <dirent.h>

#include <cstdio>

#include "bench_clock.h"
#include "bench_net.h"

int user_send_chat(bench_env* env, int u, int seq, size_t text_length) {
  bench_conn* user = &env->users[u];
  if (user->fd < 0 || user->lines_sent >= RATE_LIMIT_LINES) return 0;
  char text[1100];
  const size_t len = format_chat_text(text, sizeof text, u, seq, now_ns(), text_length);
  user->lines_sent++;
  return send_once(user->fd, text, len);
}

int64_t percentile_of_sorted(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  if (rank >= sorted.size()) rank = sorted.size() - 1;
  return sorted[rank];
}

int server_descriptor_count(const bench_env* env) {
  if (env->server.pid < 0) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(env->server.pid));
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') count++;
  }
  closedir(dir);
  return count;
}

int server_still_running(bench_env* env, const char* before) {
  if (server_alive(&env->server)) return 1;
  report_note(&env->report, "the server ended (status %d) before %s", env->server.exit_status,
              before);
  return 0;
}
