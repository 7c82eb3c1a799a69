// Starting, watching and stopping the server under test.
#include "bench_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_clock.h"
#include "bench_net.h"
#include "bench_store.h"

namespace {

// server_start searches server.log for these words, so they must match what the server logs; after
// a change of wording a healthy server would be stopped as not ready once READY_WAIT_NS has
// passed.
constexpr char READY_TEXT[] = "Default room 'lobby' initialized";
constexpr int64_t READY_WAIT_NS = 10 * NS_PER_S;
// Bounds the wait after SIGTERM, the second wait after SIGKILL, and the run of the openssl
// command.
constexpr int64_t STOP_WAIT_NS = 10 * NS_PER_S;

int write_text_file(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  if (!file) return 0;
  const int ok = fputs(text, file) >= 0;
  // Closing comes first in the expression so that the file is closed even after a failed fputs.
  // The buffered text may reach the disk only at fclose, so a full disk can show up here and must
  // count as a failure.
  return fclose(file) == 0 && ok;
}

// A file that cannot be opened counts as not containing the text, which lets server_start poll for
// a log the server has yet to create.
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
                              int console_pipe, long child_nofile) {
  // The server is started inside its directory, so relative names such as cert.pem in server.conf
  // resolve there. Status 126 here and 127 after a failed exec end up in exit_status and so in
  // server_start's error text.
  if (chdir(dir) != 0) _exit(126);
  const int out = open(console, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) {
    // With a pipe, only standard output goes into it, while standard error still reaches
    // console.out. dup2 does not copy the close-on-exec flag, so the descriptor survives the exec
    // as standard output although the pipe was made with O_CLOEXEC.
    dup2(console_pipe >= 0 ? console_pipe : out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  const int null_in = open("/dev/null", O_RDONLY);
  if (null_in >= 0) dup2(null_in, STDIN_FILENO);
  // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE would otherwise
  // pass that on to the server.
  signal(SIGPIPE, SIG_DFL);
  if (child_nofile > 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is replaced; the hard limit just read is handed back as it was.
    limit.rlim_cur = static_cast<rlim_t>(child_nofile);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  execl(binary, binary, static_cast<char*>(nullptr));
  // Reached only when execl fails. _exit rather than exit, so that stdio buffers copied from the
  // parent are not written a second time.
  _exit(127);
}

// Collects the server's exit status if it has ended. Returns 1 when it has.
int reap_if_ended(bench_server* server) {
  int raw = 0;
  if (waitpid(server->pid, &raw, WNOHANG) != server->pid) return 0;
  // An exit with status 3 gives 3; an end by SIGKILL (signal 9) gives 128 + 9 = 137.
  server->exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Once reaped, the number may be given to another process. The -1 keeps later calls from
  // signalling that process or reading its /proc entry.
  server->pid = -1;
  return 1;
}

// Polls every millisecond, which is also about how finely server_stop can time the end. The exit
// is tested before the deadline, so even a wait of 0 collects a child that has already ended.
int wait_exit(bench_server* server, int64_t wait_ns) {
  const int64_t deadline = now_ns() + wait_ns;
  for (;;) {
    if (reap_if_ended(server)) return 1;
    if (now_ns() >= deadline) return 0;
    usleep(1000);
  }
}

// The first executable file called name in a directory of PATH, or "".
std::string find_in_path(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    // find gives npos after the last colon, and min turns that into the end of the string. For
    // "/usr/bin:/bin" (13 characters) the pieces are 0 to 8 and 9 to 13; then at becomes 14 and
    // the loop ends.
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    // An empty PATH entry, which shells take as the current directory, is skipped.
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

}  // namespace

int make_certificate(const char* dir, char* error, size_t error_size) {
  // The search allocates memory, so it is done before the fork; the child is then left with
  // async-signal-safe calls.
  const std::string openssl = find_in_path("openssl");
  if (openssl.empty()) {
    snprintf(error, error_size, "the openssl command is not installed");
    return 0;
  }
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(126);
    // Set in the child, so the key gets mode 0600 while the benchmark's own mask stays unchanged.
    umask(077);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    execl(openssl.c_str(), "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
           "-days", "2", "-subj", "/CN=localhost", static_cast<char*>(nullptr));
    _exit(127);
  }
  // A bench_server that carries just the pid, so that wait_exit can be reused. Its exit_status is
  // -1 until the child is collected, so an openssl that could not be waited for counts as failed
  // too.
  bench_server maker;
  maker.pid = pid;
  if (!wait_exit(&maker, STOP_WAIT_NS)) {
    kill(pid, SIGKILL);
    wait_exit(&maker, STOP_WAIT_NS);
  }
  if (maker.exit_status != 0) {
    snprintf(error, error_size, "openssl could not make a certificate (status %d)",
             maker.exit_status);
    return 0;
  }
  return 1;
}

namespace {

// The lines of server.conf: the port, the queue bound, the per-address
// limits out of the way (every bench user comes from one address), then the
// options' own.
int write_conf(const bench_server* server, const server_options& options) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/server.conf", server->dir);
  std::string conf = "port=" + std::to_string(server->port) +
                     "\nmax_send_queue=" + std::to_string(BENCH_MAX_SEND_QUEUE) + "\n" +
                     "max_sessions_per_address=100000\nmax_pending_per_address=10000\n"
                     "lines_per_minute_per_address=100000\nregistrations_per_hour=100000\n";
  if (options.tls) conf += "tls_cert=cert.pem\ntls_key=key.pem\n";
  conf += options.extra_conf;
  // CHAT_BENCH_CONF: lines an operator adds to every server the bench starts
  // ("threads=4", say), to compare settings in one table.
  if (const char* added = getenv("CHAT_BENCH_CONF")) conf += std::string(added) + "\n";
  return write_text_file(path, conf.c_str());
}

// Everything the directory needs before the start. Returns 1, or 0 with error.
int prepare_dir(bench_server* server, const server_options& options, char* error,
                size_t error_size) {
  server->port = free_loopback_port();
  if (server->port == 0 || !write_conf(server, options)) {
    snprintf(error, error_size, "cannot write server.conf");
    return 0;
  }
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/chat.db", server->dir);
  // Without accounts no chat.db is made here.
  if (!options.accounts.empty() && !store_create(path, options.accounts, error, error_size)) {
    return 0;
  }
  if (options.tls && !make_certificate(server->dir, error, error_size)) return 0;
  return 1;
}

}  // namespace

int server_start(bench_server* server, const char* binary, const server_options& options,
                 char* error, size_t error_size) {
  char binary_path[PATH_MAX];
  // The child changes directory before the exec, so a relative path must be made absolute first.
  if (!realpath(binary, binary_path)) {
    snprintf(error, error_size, "server binary %s not found", binary);
    return 0;
  }
  std::error_code ignored;
  const std::string base = std::filesystem::temp_directory_path(ignored).string();
  // mkdtemp replaces the X characters in place, so server->dir then holds the real name. The
  // failures further down leave the directory there; the caller removes it with server_remove_dir,
  // as side_start does.
  snprintf(server->dir, sizeof server->dir, "%s/chat-bench-XXXXXX", base.c_str());
  if (!mkdtemp(server->dir)) {
    snprintf(error, error_size, "cannot make a temporary directory");
    return 0;
  }
  if (!prepare_dir(server, options, error, error_size)) return 0;
  char path[PATH_MAX], console[PATH_MAX];
  snprintf(console, sizeof console, "%s/console.out", server->dir);
  int console_pipe[2] = {-1, -1};
  // Close-on-exec keeps the read end out of the server, so the benchmark alone holds it.
  if (options.console_unread && pipe2(console_pipe, O_CLOEXEC) != 0) {
    snprintf(error, error_size, "cannot make the console pipe");
    return 0;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    snprintf(error, error_size, "fork failed");
    close_all(console_pipe, 2);
    return 0;
  }
  if (pid == 0) {
    exec_server(server->dir, binary_path, console, console_pipe[1], options.child_nofile);
  }
  server->pid = pid;
  // The read end stays open and unread: what the server writes there fills
  // the pipe and then finds it full.
  server->console_fd = console_pipe[0];
  // The child has its own copy; with this one closed, the server's standard output is what keeps
  // the write end open.
  if (console_pipe[1] >= 0) close(console_pipe[1]);
  snprintf(path, sizeof path, "%s/server.log", server->dir);
  const int64_t deadline = now_ns() + READY_WAIT_NS;
  while (now_ns() < deadline) {
    if (file_contains(path, READY_TEXT)) return 1;
    // server_alive also collects the exit status, which is why the message below can report it.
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

// stop_ns is set only when SIGTERM was enough; after SIGKILL it keeps its earlier value. A server
// already collected by server_alive has pid -1 and gets no signal, and its recorded status decides
// the result.
int server_stop(bench_server* server) {
  if (server->pid >= 0) {
    const int64_t signalled = now_ns();
    kill(server->pid, SIGTERM);
    if (wait_exit(server, STOP_WAIT_NS)) {
      server->stop_ns = now_ns() - signalled;
    } else {
      kill(server->pid, SIGKILL);
      wait_exit(server, STOP_WAIT_NS);
    }
  }
  if (server->console_fd >= 0) close(server->console_fd);
  server->console_fd = -1;
  return server->exit_status == 0;
}

int64_t server_cpu_ns(const bench_server* server) {
  if (server->pid < 0) return -1;
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(server->pid));
  FILE* file = fopen(path, "r");
  if (!file) return -1;
  const size_t got = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[got] = '\0';
  // The name in parentheses may hold blanks; fields 14 and 15 (utime,
  // stime) are the 12th and 13th after the closing one.
  const char* at = strrchr(text, ')');
  if (!at) return -1;
  unsigned long long utime = 0, stime = 0;
  // at + 2 steps over the parenthesis and the blank to field 3. The eleven starred conversions
  // skip fields 3 to 13 and are not counted by sscanf, so success is 2.
  if (sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
             &stime) != 2) {
    return -1;
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // At 100 ticks a second each tick is 10,000,000 ns, so 250 ticks give 2.5 s.
  return ticks > 0 ? static_cast<int64_t>((utime + stime) * (NS_PER_S / ticks)) : -1;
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
    // This is a prefix match, so field should include the colon. strtol then skips the blanks
    // before the number and stops at the unit.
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
  // The empty name makes a second call do nothing.
  server->dir[0] = '\0';
}

namespace {

constexpr int SAMPLE_EVERY_US = 5000;

void sample_memory(memory_watch* watch, const bench_server* server) {
  while (watch->running) {
    const long rss = server_memory_kib(server, "VmRSS:");
    // The sampler is the one thread that writes the peak, so a separate load and store are enough.
    // The -1 of a server that cannot be read does not exceed the starting 0.
    if (rss > watch->peak_kib) watch->peak_kib = rss;
    usleep(SAMPLE_EVERY_US);
  }
}

}  // namespace

void memory_watch_start(memory_watch* watch, const bench_server* server) {
  // Set before the thread exists; otherwise the sampler could see 0 and return at once. The thread
  // keeps both pointers, so watch and server must outlive memory_watch_stop.
  watch->running = 1;
  watch->sampler = std::thread(sample_memory, watch, server);
}

void memory_watch_stop(memory_watch* watch) {
  watch->running = 0;
  // The joinable test lets a watch that was not started be stopped too.
  if (watch->sampler.joinable()) watch->sampler.join();
}

// Call it before server_stop: once the server is collected, VmHWM reads as -1 and the sampled peak
// alone decides.
long server_peak_kib(const bench_server* server, const memory_watch* watch) {
  const long hwm = server_memory_kib(server, "VmHWM:");
  const long sampled = watch->peak_kib;
  return hwm > sampled ? hwm : sampled;
}
