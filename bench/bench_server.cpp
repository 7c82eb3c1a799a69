// Starting, watching and stopping the server under test.
#include "bench_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench_clock.h"
#include "bench_net.h"

namespace {

constexpr char READY_TEXT[] = "Default room 'lobby' initialized";
constexpr int64_t READY_WAIT_NS = 10 * NS_PER_S;
constexpr int64_t STOP_WAIT_NS = 10 * NS_PER_S;

int write_text_file(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  if (!file) return 0;
  const int ok = fputs(text, file) >= 0;
  return fclose(file) == 0 && ok;
}

int file_contains(const char* path, const char* text) {
  FILE* file = fopen(path, "r");
  if (!file) return 0;
  char line[1024];
  int found = 0;
  while (!found && fgets(line, sizeof line, file)) found = strstr(line, text) != nullptr;
  fclose(file);
  return found;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_server(const char* dir, const char* binary, const char* console,
                              long child_nofile) {
  if (chdir(dir) != 0) _exit(126);
  const int out = open(console, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, STDIN_FILENO);
  signal(SIGPIPE, SIG_DFL);
  if (child_nofile > 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(child_nofile);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  execl(binary, binary, static_cast<char*>(nullptr));
  _exit(127);
}

// Collects the server's exit status if it has ended. Returns 1 when it has.
int reap_if_ended(bench_server* server) {
  int raw = 0;
  if (waitpid(server->pid, &raw, WNOHANG) != server->pid) return 0;
  server->exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  server->pid = -1;
  return 1;
}

int wait_exit(bench_server* server, int64_t wait_ns) {
  const int64_t deadline = now_ns() + wait_ns;
  for (;;) {
    if (reap_if_ended(server)) return 1;
    if (now_ns() >= deadline) return 0;
    usleep(10000);
  }
}

}  // namespace

int server_start(bench_server* server, const char* binary, long child_nofile, char* error,
                 size_t error_size) {
  char binary_path[PATH_MAX];
  if (!realpath(binary, binary_path)) {
    snprintf(error, error_size, "server binary %s not found", binary);
    return 0;
  }
  std::error_code ignored;
  const std::string base = std::filesystem::temp_directory_path(ignored).string();
  snprintf(server->dir, sizeof server->dir, "%s/chat-bench-XXXXXX", base.c_str());
  if (!mkdtemp(server->dir)) {
    snprintf(error, error_size, "cannot make a temporary directory");
    return 0;
  }
  server->port = free_loopback_port();
  char path[PATH_MAX], console[PATH_MAX], conf[128];
  snprintf(path, sizeof path, "%s/server.conf", server->dir);
  snprintf(conf, sizeof conf, "port=%d\nmax_send_queue=%ld\n", server->port,
           BENCH_MAX_SEND_QUEUE);
  if (server->port == 0 || !write_text_file(path, conf)) {
    snprintf(error, error_size, "cannot write server.conf");
    return 0;
  }
  snprintf(console, sizeof console, "%s/console.out", server->dir);
  const pid_t pid = fork();
  if (pid < 0) {
    snprintf(error, error_size, "fork failed");
    return 0;
  }
  if (pid == 0) exec_server(server->dir, binary_path, console, child_nofile);
  server->pid = pid;
  snprintf(path, sizeof path, "%s/server.log", server->dir);
  const int64_t deadline = now_ns() + READY_WAIT_NS;
  while (now_ns() < deadline) {
    if (file_contains(path, READY_TEXT)) return 1;
    if (!server_alive(server)) {
      snprintf(error, error_size, "server ended at start with status %d", server->exit_status);
      return 0;
    }
    usleep(10000);
  }
  snprintf(error, error_size, "server did not become ready within 10 s");
  server_stop(server);
  return 0;
}

int server_stop(bench_server* server) {
  if (server->pid < 0) return server->exit_status == 0;
  kill(server->pid, SIGTERM);
  if (!wait_exit(server, STOP_WAIT_NS)) {
    kill(server->pid, SIGKILL);
    wait_exit(server, STOP_WAIT_NS);
  }
  return server->exit_status == 0;
}

int server_alive(bench_server* server) {
  if (server->pid < 0) return 0;
  return !reap_if_ended(server);
}

long server_memory_kib(const bench_server* server, const char* field) {
  if (server->pid < 0) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(server->pid));
  FILE* file = fopen(path, "r");
  if (!file) return -1;
  char line[256];
  long value = -1;
  const size_t field_len = strlen(field);
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, field, field_len) == 0) {
      value = strtol(line + field_len, nullptr, 10);
      break;
    }
  }
  fclose(file);
  return value;
}

int server_log_count(const bench_server* server, const char* text) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/server.log", server->dir);
  FILE* file = fopen(path, "r");
  if (!file) return -1;
  char line[2048];
  int count = 0;
  while (fgets(line, sizeof line, file)) count += strstr(line, text) != nullptr;
  fclose(file);
  return count;
}

void server_remove_dir(bench_server* server) {
  if (server->dir[0] == '\0') return;
  std::error_code ignored;
  std::filesystem::remove_all(server->dir, ignored);
  server->dir[0] = '\0';
}

namespace {

constexpr int SAMPLE_EVERY_US = 5000;

void sample_memory(memory_watch* watch, const bench_server* server) {
  while (watch->running) {
    const long rss = server_memory_kib(server, "VmRSS:");
    if (rss > watch->peak_kib) watch->peak_kib = rss;
    usleep(SAMPLE_EVERY_US);
  }
}

}  // namespace

void memory_watch_start(memory_watch* watch, const bench_server* server) {
  watch->running = 1;
  watch->sampler = std::thread(sample_memory, watch, server);
}

void memory_watch_stop(memory_watch* watch) {
  watch->running = 0;
  if (watch->sampler.joinable()) watch->sampler.join();
}

long server_peak_kib(const bench_server* server, const memory_watch* watch) {
  const long hwm = server_memory_kib(server, "VmHWM:");
  const long sampled = watch->peak_kib;
  return hwm > sampled ? hwm : sampled;
}
