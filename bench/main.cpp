// chat_bench: starts the server in a temporary directory, loads it with the
// benchmark's users, measures each scenario beside its floor, prints the table.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bench_env.h"
#include "bench_net.h"

namespace {

void usage() {
  fprintf(stderr, "usage: chat_bench SERVER_BINARY [--json FILE] [--keep]\n"
                  "  --json FILE  also write the figures as JSON to FILE\n"
                  "  --keep       keep the server's working directory\n");
}

void progress(const char* what) {
  fprintf(stderr, "chat_bench: %s\n", what);
}

// Runs the scenarios in an order that keeps each user's chat lines within one
// rate window: the load scenarios come right after everyone has logged in.
void run_scenarios(bench_env* env) {
  progress("registering users");
  if (!scenario_register(env)) return;
  progress("logins against the crypt floor");
  scenario_logins(env);
  if (!server_still_running(env, "the session logins")) return;
  progress("logging in 500 users");
  if (!scenario_login_all(env)) return;
  scenario_memory(env, "peak RSS, 500 users in");
  progress("fan-out");
  scenario_fanout(env);
  if (!server_still_running(env, "the latency run")) return;
  progress("latency");
  scenario_latency(env);
  if (!server_still_running(env, "the stuck readers")) return;
  progress("stuck readers");
  scenario_stuck(env);
  if (!server_still_running(env, "the silent peers")) return;
  progress("silent peers");
  scenario_silent(env);
  scenario_memory(env, "peak RSS, whole run");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const char* json_path = nullptr;
  int keep = 0;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
      json_path = argv[++i];
    } else if (strcmp(argv[i], "--keep") == 0) {
      keep = 1;
    } else {
      usage();
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const long inherited_limit = raise_descriptor_limit();

  // Large (the floor pairs carry a line buffer each): keep it off the stack.
  auto env = std::make_unique<bench_env>();
  for (int i = 0; i < BENCH_USERS; i++) {
    bench_username(env->names[i], sizeof env->names[i], i);
    env->users[i].index = i;
  }
  snprintf(env->probe_name, sizeof env->probe_name, "bu_probe");
  char error[256];
  if (!reader_open(&env->reader) ||
      !server_start(&env->server, argv[1], inherited_limit, error, sizeof error)) {
    fprintf(stderr, "chat_bench: %s\n", error);
    return 1;
  }
  fprintf(stderr, "chat_bench: server pid %d on port %d in %s\n",
          static_cast<int>(env->server.pid), env->server.port, env->server.dir);
  env->baseline_rss_kib = server_memory_kib(&env->server, "VmRSS:");

  run_scenarios(env.get());

  for (bench_conn& user : env->users) {
    if (user.fd >= 0) close(user.fd);
  }
  const int clean = server_stop(&env->server);
  if (!clean) {
    report_note(&env->report, "the server did not end cleanly on SIGTERM (status %d)",
                env->server.exit_status);
  }
  report_print(&env->report, stdout);
  if (json_path && !report_write_json(&env->report, json_path)) {
    fprintf(stderr, "chat_bench: cannot write %s\n", json_path);
  }
  if (keep) {
    fprintf(stderr, "chat_bench: kept %s\n", env->server.dir);
  } else {
    server_remove_dir(&env->server);
  }
  reader_close(&env->reader);
  return 0;
}
