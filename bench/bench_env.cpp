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
  size_t len = format_chat_text(text, sizeof text - 1, u, seq, now_ns(), text_length);
  text[len++] = '\n';
  user->lines_sent++;
  return send_once(user->fd, text, len);
}

int user_send_command(bench_env* env, int u, const char* command) {
  const bench_conn* user = &env->users[u];
  if (user->fd < 0) return 0;
  char line[64];
  const int len = snprintf(line, sizeof line, "%s%s", command, user->ends_texts ? "\n" : "");
  if (len < 0 || static_cast<size_t>(len) >= sizeof line) return 0;
  return send_once(user->fd, line, static_cast<size_t>(len));
}

int wait_until_quiet(bench_env* env, int64_t quiet_ns, int64_t timeout_ns) {
  delivery_stats* kept = env->reader.stats;
  env->reader.stats = nullptr;
  const int64_t start = now_ns();
  int64_t last_input = start;
  int64_t now = start;
  while (now - last_input < quiet_ns && now - start < timeout_ns) {
    if (reader_poll(&env->reader, 10) > 0) last_input = now_ns();
    now = now_ns();
  }
  env->reader.stats = kept;
  return now - last_input >= quiet_ns;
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
