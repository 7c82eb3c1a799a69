// The server under test: started in a fresh temporary directory with its own
// server.conf on a free port, watched through /proc, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// The bound on one member's queued bytes that the benchmark writes into the
// server's server.conf (the server's default), so that the stuck readers'
// memory target can be worked out from it.
constexpr long BENCH_MAX_SEND_QUEUE = 1048576;

struct bench_server {
  pid_t pid = -1;       // the running server, or -1
  int port = 0;         // its listening port
  int exit_status = -1; // status after server_stop; 128+signal when killed
  int64_t stop_ns = -1; // from SIGTERM to its end, when it ended by itself
  int console_fd = -1;  // read end of an unread console pipe, or -1
  char dir[512] = {0};  // its working directory
};

// How a server is started beyond the defaults.
struct server_options {
  long child_nofile = 0;             // soft descriptor limit of the child, when positive
  std::string extra_conf;            // more lines for server.conf
  std::vector<std::string> accounts; // made in chat.db before the start (see bench_store.h)
  int console_unread = 0;            // standard output a pipe that nobody reads
  int tls = 0;                       // a self-signed certificate in the directory, given
                                     // to the server as tls_cert and tls_key
};

// Makes the directory, writes server.conf, starts binary there with stdout and
// stderr in console.out (or stdout in an unread pipe), and waits until its log
// shows the lobby is ready. The child gets back the default SIGPIPE action and
// the soft descriptor limit of options, so that it runs as it would from a
// shell. Returns 1, or 0 with a reason in error.
int server_start(bench_server* server, const char* binary, const server_options& options,
                 char* error, size_t error_size);

// Makes cert.pem and key.pem (mode 0600) in dir: a self-signed P-256
// certificate for localhost, made with the openssl command line (waited for
// at most 10 s). Returns 1, or 0 with a reason in error.
int make_certificate(const char* dir, char* error, size_t error_size);

// Sends SIGTERM and waits up to 10 s (then SIGKILL). Returns 1 when the server
// ended by itself with status 0.
int server_stop(bench_server* server);

// CPU time (user and system, all threads) the server has used, in ns, or -1.
int64_t server_cpu_ns(const bench_server* server);

// A "Vm..." figure of /proc/PID/status in KiB (field is e.g. "VmHWM:"), or -1.
long server_memory_kib(const bench_server* server, const char* field);

// 1 while the server process has not ended.
int server_alive(bench_server* server);

// Number of lines of the server's server.log that contain text, or -1.
int server_log_count(const bench_server* server, const char* text);

// Removes the working directory and everything in it.
void server_remove_dir(bench_server* server);

// Samples the server's VmRSS every few milliseconds: the kernel brings VmHWM
// up to date only at certain points, so the sampled peak can be the higher.
struct memory_watch {
  std::atomic<int> running{0};
  std::atomic<long> peak_kib{0};
  std::thread sampler;
};

// Starts sampling server's resident memory.
void memory_watch_start(memory_watch* watch, const bench_server* server);

// Stops sampling; the peak stays readable.
void memory_watch_stop(memory_watch* watch);

// The higher of VmHWM and the sampled peak, in KiB, or -1.
long server_peak_kib(const bench_server* server, const memory_watch* watch);
