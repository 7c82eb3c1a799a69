// chat_bench: starts the server in a temporary directory, loads it with the
// benchmark's users, measures each scenario beside its floor, prints the table.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench_env.h"
#include "bench_net.h"
#include "bench_selfcheck.h"

namespace {

// Scenarios that --only can pick; users are always registered and logged in.
enum scenario_bit {
  RUN_LOGINS = 1,
  RUN_FANOUT = 2,
  RUN_LATENCY = 4,
  RUN_STUCK = 8,
  RUN_SILENT = 16,
  RUN_MAIN = 31,  // the scenarios on the main server of 500 users
  RUN_CROWD = 32,
  RUN_CONSOLE = 64,
  RUN_TLS = 128,
  RUN_ALL = 255,
};

struct scenario_name {
  const char* name;
  int bit;
};

constexpr scenario_name SCENARIO_NAMES[] = {
    {"logins", RUN_LOGINS}, {"fanout", RUN_FANOUT}, {"latency", RUN_LATENCY},
    {"stuck", RUN_STUCK},   {"silent", RUN_SILENT},   {"crowd", RUN_CROWD},
    {"console", RUN_CONSOLE}, {"tls", RUN_TLS},
};

void usage() {
  fprintf(stderr, "usage: chat_bench SERVER_BINARY [--json FILE] [--keep] [--only LIST]\n"
                  "                  [--rate LIST] [--crowd N] [--spin]\n"
                  "       chat_bench --self-check\n"
                  "  --json FILE  also write the figures as JSON to FILE\n"
                  "  --keep       keep the server's working directory\n"
                  "  --only LIST  run only the scenarios named, comma-separated, from\n"
                  "               logins, fanout, latency, stuck, silent (on the main\n"
                  "               server: its registration, 500 logins and memory\n"
                  "               figures run with any of them), crowd (login storm\n"
                  "               and 10,000 users), console (stalled console), tls;\n"
                  "               console and tls compare with fanout and latency\n"
                  "  --rate LIST  chat lines per second of the latency runs, one run each,\n"
                  "               comma-separated (default 200,500; at most 1000 in all)\n"
                  "  --crowd N    users of the crowd scenario, a multiple of 20 from 400\n"
                  "               to 50000 (default 10000; the targets are for 10000)\n"
                  "  --spin       the reader polls without sleeping (a diagnostic: sends\n"
                  "               then never have to wake it)\n");
}

// Returns the bits named in a comma-separated list, or 0 if a name is unknown.
int parse_scenarios(const char* list) {
  int bits = 0;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", list);
  for (char* save = nullptr, *word = strtok_r(copy, ",", &save); word;
       word = strtok_r(nullptr, ",", &save)) {
    int bit = 0;
    for (const scenario_name& known : SCENARIO_NAMES) {
      if (strcmp(word, known.name) == 0) bit = known.bit;
    }
    if (!bit) return 0;
    bits |= bit;
  }
  return bits;
}

// Reads a comma-separated list of rates into env. Returns 0 when a rate is not
// a positive number, there are too many, or together they pass the sum.
int parse_rates(const char* list, bench_env* env) {
  char copy[128];
  snprintf(copy, sizeof copy, "%s", list);
  int count = 0, sum = 0;
  for (char* save = nullptr, *word = strtok_r(copy, ",", &save); word;
       word = strtok_r(nullptr, ",", &save)) {
    const int rate = atoi(word);
    if (rate <= 0 || count == MAX_LATENCY_RATES) return 0;
    sum += rate;
    if (sum > MAX_LATENCY_RATE_SUM) return 0;
    env->latency_rates[count++] = rate;
  }
  env->latency_rate_count = count;
  return count > 0;
}

void progress(const char* what) {
  fprintf(stderr, "chat_bench: %s\n", what);
}

// Runs the main server's scenarios in an order that keeps each user's chat
// lines within one rate window: the load scenarios come right after everyone
// has logged in.
void run_main_scenarios(bench_env* env, int bits) {
  progress("registering users");
  if (!scenario_register(env)) return;
  if (bits & RUN_LOGINS) {
    progress("logins against the crypt floor");
    scenario_logins(env);
    if (!server_still_running(env, "the session logins")) return;
  }
  progress("logging in 500 users");
  if (!scenario_login_all(env)) return;
  scenario_memory(env, "peak RSS, 500 users in", IDLE_MEMORY_MIB);
  if (bits & RUN_FANOUT) {
    progress("fan-out");
    scenario_fanout(env);
    if (!server_still_running(env, "the latency run")) return;
  }
  if (bits & RUN_LATENCY) {
    progress("latency");
    scenario_latency(env);
    if (!server_still_running(env, "the stuck readers")) return;
  }
  if (bits & RUN_STUCK) {
    progress("stuck readers");
    scenario_stuck(env);
    if (!server_still_running(env, "the silent peers")) return;
  }
  if (bits & RUN_SILENT) {
    progress("silent peers");
    scenario_silent(env);
  }
  scenario_memory(env, "peak RSS, whole run",
                  (bits & RUN_STUCK) ? stuck_memory_limit_mib() : BASE_MEMORY_MIB);
}

// Starts the main server, runs its scenarios and stops it. Returns 1 when it
// ended by itself (or could not start), 0 when it ran to the end.
int run_main_server(bench_env* env, int bits) {
  for (int i = 0; i < BENCH_USERS; i++) {
    bench_username(env->names[i], sizeof env->names[i], i);
    env->users[i].index = i;
  }
  snprintf(env->probe_name, sizeof env->probe_name, "bu_probe");
  char error[256];
  if (!reader_open(&env->reader)) {
    fprintf(stderr, "chat_bench: cannot create an epoll set\n");
    return 1;
  }
  server_options options;
  options.child_nofile = env->child_nofile;
  if (!server_start(&env->server, env->binary, options, error, sizeof error)) {
    fprintf(stderr, "chat_bench: %s\n", error);
    server_remove_dir(&env->server);
    return 1;
  }
  fprintf(stderr, "chat_bench: server pid %d on port %d in %s\n",
          static_cast<int>(env->server.pid), env->server.port, env->server.dir);
  env->baseline_rss_kib = server_memory_kib(&env->server, "VmRSS:");
  memory_watch_start(&env->memory, &env->server);
  run_main_scenarios(env, bits);
  memory_watch_stop(&env->memory);
  for (bench_conn& user : env->users) {
    reader_unwatch(&env->reader, &user);
    conn_close(&user);
  }
  // A server that ended on its own leaves its log behind for a look.
  const int died = !server_alive(&env->server);
  const int clean = server_stop(&env->server);
  if (!clean) {
    report_note(&env->report, "the server did not end cleanly on SIGTERM (status %d)",
                env->server.exit_status);
  }
  if (env->keep || died) {
    fprintf(stderr, "chat_bench: kept %s\n", env->server.dir);
  } else {
    server_remove_dir(&env->server);
  }
  reader_close(&env->reader);
  return died;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--self-check") == 0) {
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    return run_self_check();
  }
  if (argc < 2) {
    usage();
    return 2;
  }
  const char* json_path = nullptr;
  int keep = 0;
  int bits = RUN_ALL;
  int spin = 0;
  // Large (the floor pairs carry a line buffer each): keep it off the stack.
  auto env = std::make_unique<bench_env>();
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
      json_path = argv[++i];
    } else if (strcmp(argv[i], "--keep") == 0) {
      keep = 1;
    } else if (strcmp(argv[i], "--spin") == 0) {
      spin = 1;
    } else if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc &&
               parse_rates(argv[i + 1], env.get())) {
      i++;
    } else if (strcmp(argv[i], "--crowd") == 0 && i + 1 < argc && atoi(argv[i + 1]) >= 400 &&
               atoi(argv[i + 1]) <= 50000 && atoi(argv[i + 1]) % 20 == 0) {
      env->crowd_size = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc &&
               (bits = parse_scenarios(argv[i + 1])) != 0) {
      i++;
    } else {
      usage();
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  env->child_nofile = raise_descriptor_limit();
  env->binary = argv[1];
  env->keep = keep;
  env->reader.spin = spin;
  int died = 0;
  if (bits & RUN_MAIN) died = run_main_server(env.get(), bits);
  if (bits & RUN_CROWD) {
    progress("login storm and the crowd");
    scenario_crowd(env.get());
  }
  if (bits & RUN_CONSOLE) {
    progress("stalled console");
    scenario_console(env.get());
  }
  if (bits & RUN_TLS) {
    progress("TLS");
    scenario_tls(env.get());
  }
  report_print(&env->report, stdout);
  if (json_path && !report_write_json(&env->report, json_path)) {
    fprintf(stderr, "chat_bench: cannot write %s\n", json_path);
  }
  return died ? 1 : 0;
}
