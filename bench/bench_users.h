// Handshakes in bulk: registering and logging in the benchmark's users with a
// bounded number of connections open at once.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_reader.h"

// The digest every benchmark user sends as its password (64 hexadecimal
// characters, like the chat client's SHA-256 digest).
extern const char BENCH_DIGEST[];

// One handshake to make. conn receives the connection; with keep set the
// session stays open (watched by the reader) once its greeting has arrived.
struct handshake_job {
  const char* username = nullptr;
  bench_conn* conn = nullptr;
  int keep = 0;
};

struct handshake_outcome {
  int accepted = 0;         // handshakes answered with the reply that was wanted
  int refused = 0;          // answered with another reply
  int failed = 0;           // no connection, no reply, or time-out
  int full_retries = 0;     // logins told "Server is full" and tried again
  int64_t first_start_ns = 0;
  int64_t last_done_ns = 0;
  std::vector<int64_t> durations_ns;  // connect to reply, per accepted handshake
};

// Runs command ("REGISTER" or "LOGIN") for every job, at most parallel at a
// time, through reader, until all are done or timeout_ns has passed. A job
// without keep is closed as soon as its reply has arrived. Returns 1 when every
// job was accepted. With tls each connection shakes hands over TLS first (at
// most CONNECT_TIMEOUT_MS), before its handshake line.
int run_handshakes(bench_reader* reader, int port, const char* command, handshake_job* jobs,
                   int count, int parallel, int64_t timeout_ns, handshake_outcome* outcome,
                   const tls_client* tls = nullptr);

constexpr int CONNECT_TIMEOUT_MS = 3000;
