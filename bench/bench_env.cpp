// Helpers shared by the scenarios.
#include "bench_env.h"

#include <dirent.h>

#include <cstdio>

#include "bench_clock.h"
#include "bench_net.h"

int user_send_chat(bench_env* env, int u, int seq, size_t text_length) {
  return send_chat(run_sender{&env->users[u], u}, seq, text_length);
}

int user_send_command(bench_env* env, int u, const char* command) {
  const bench_conn* user = &env->users[u];
  if (user->fd < 0) return 0;
  char line[64];
  // With the line end, "/rooms" goes out as 7 bytes; without it, as 6.
  const int len = snprintf(line, sizeof line, "%s%s", command, user->ends_texts ? "\n" : "");
  // snprintf returns the length the whole text needs, so a command that would be cut to fit is
  // refused instead of sent in part; 63 characters, line end included, still fit.
  if (len < 0 || static_cast<size_t>(len) >= sizeof line) return 0;
  return conn_send(&env->users[u], line, static_cast<size_t>(len));
}

int wait_until_quiet(bench_env* env, int64_t quiet_ns, int64_t timeout_ns) {
  return reader_wait_quiet(&env->reader, quiet_ns, timeout_ns);
}

int server_descriptor_count(const bench_env* env) {
  if (env->server.pid < 0) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(env->server.pid));
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // The kernel lists one entry per open descriptor here, named by its number, so skipping names
    // that start with a dot leaves out just "." and "..".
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
