// A login storm: every connection started at once, each LOGIN sent as soon
// as its connection is up (over TLS: as soon as its handshake, started as
// soon as the connection is up, has ended), as clients do that all come
// back after a restart; the answers are collected by the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_reader.h"

struct storm_outcome {
  int connected = 0;          // connections established
  int answered = 0;           // "Authentication successful" and no "Server is full"
  int refused = 0;            // another answer, or a full server
  int failed = 0;             // no connection, a failed TLS handshake, or no answer in time
  int64_t first_sent_ns = 0;  // the first LOGIN (or ClientHello) went out
  int64_t last_answer_ns = 0;
};

// Called on the reader's thread once for each connection when its greeting
// has arrived (a whole session is in place).
using storm_greeted = std::function<void(bench_conn*)>;

// Logs in names[i] on conns[i] for every i, waiting at most timeout_ns for
// the answers. The connections stay open and watched by reader; conns[i]
// keeps its index. Returns 1 when every LOGIN was answered with success.
int run_storm(bench_reader* reader, int port, std::vector<bench_conn>* conns,
              const std::vector<std::string>& names, const tls_client* tls, int64_t timeout_ns,
              const storm_greeted& on_greeted, storm_outcome* outcome);
