// Registering and logging in users through a bounded window of connections.
#include "bench_users.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench_clock.h"
#include "bench_net.h"

// Pushes a list of handshakes through a limited number of open connections. run_handshakes starts
// jobs while there is room, lets the reader take in replies, and has check_job judge each open
// connection from the fields the reader filled in. A job told that the server is full gives up its
// connection and comes back after a pause; other results are final. The job_state entries, one per
// job, carry this from one round to the next.
const char BENCH_DIGEST[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

namespace {

constexpr int64_t FULL_RETRY_DELAY_NS = 100 * NS_PER_MS;
// With 100 ms before each, a job spends at least 10 s in pauses before it is given up as refused.
constexpr int MAX_FULL_RETRIES = 100;

// started is set only while a connection is open. Neither started nor finished means the job has
// yet to begin or is waiting for its retry.
struct job_state {
  int started = 0;
  int finished = 0;
  int retries = 0;
  int64_t start_ns = 0;
  int64_t retry_at_ns = 0;
};

// Connects, shakes hands and sends the line in one blocking go, so jobs start one after another.
// start_ns is set anew on each attempt: an accepted retry is timed without the earlier attempts
// and pauses.
int start_job(bench_reader* reader, int port, const char* command, handshake_job* job,
              job_state* state, const tls_client* tls) {
  state->start_ns = now_ns();
  const int fd = tcp_connect_loopback(port, CONNECT_TIMEOUT_MS);
  if (fd < 0) return 0;
  conn_reset(job->conn, fd, job->conn->index);
  if (tls && (!tls_attach(job->conn, tls) || !tls_handshake(job->conn, CONNECT_TIMEOUT_MS))) {
    conn_close(job->conn);
    return 0;
  }
  char line[128];
  // With its line end, as the chat client sends it; a server that takes one
  // receive as the handshake reads the "\n" with it.
  const int len = snprintf(line, sizeof line, "%s %s %s\n", command, job->username, BENCH_DIGEST);
  if (!conn_send(job->conn, line, static_cast<size_t>(len)) || !reader_watch(reader, job->conn)) {
    conn_close(job->conn);
    return 0;
  }
  state->started = 1;
  return 1;
}

void drop_connection(bench_reader* reader, bench_conn* conn) {
  // Unwatched first, while the descriptor is still valid.
  reader_unwatch(reader, conn);
  conn_close(conn);
}

enum job_result { JOB_PENDING, JOB_ACCEPTED, JOB_REFUSED, JOB_FAILED, JOB_RETRY };

// A kept session needs its greeting: a successful LOGIN alone is still pending, since "Server is
// full" may follow. Replies are looked at before closed, so a server that answers and hangs up is
// judged by its answer.
job_result check_job(const handshake_job* job, int wanted_reply) {
  const bench_conn* conn = job->conn;
  if (job->keep) {
    if (conn->greeted) return JOB_ACCEPTED;
    if (conn->reply == REPLY_FULL) return JOB_RETRY;
    if (conn->reply != REPLY_NONE && conn->reply != REPLY_AUTH_OK) return JOB_REFUSED;
    return conn->closed ? JOB_FAILED : JOB_PENDING;
  }
  if (conn->reply == wanted_reply || (wanted_reply == REPLY_AUTH_OK && conn->authenticated)) {
    return JOB_ACCEPTED;
  }
  if (conn->reply != REPLY_NONE) return JOB_REFUSED;
  return conn->closed ? JOB_FAILED : JOB_PENDING;
}

}  // namespace

int run_handshakes(bench_reader* reader, int port, const char* command, handshake_job* jobs,
                   int count, int parallel, int64_t timeout_ns, handshake_outcome* outcome,
                   const tls_client* tls) {
  const int wanted = strcmp(command, "REGISTER") == 0 ? REPLY_REGISTERED : REPLY_AUTH_OK;
  std::vector<job_state> states(static_cast<size_t>(count));
  std::vector<int> active;  // jobs with a connection open
  int finished = 0, next = 0;
  outcome->first_start_ns = now_ns();
  const int64_t deadline = outcome->first_start_ns + timeout_ns;
  while (finished < count && now_ns() < deadline) {
    // Start new jobs, and jobs told the server was full once their pause is over.
    for (int j = 0; j < count && static_cast<int>(active.size()) < parallel; j++) {
      job_state& state = states[static_cast<size_t>(j)];
      // next is the lowest job not yet tried, and it moves on within the pass, so one pass can
      // start several. With parallel 2, jobs 0 and 1 start; once one of them ends, job 2 follows.
      // Waiting retries have lower numbers and are reached first.
      const int fresh = j == next;
      const int retry = state.retries > 0 && !state.started && !state.finished &&
                        now_ns() >= state.retry_at_ns;
      if (!fresh && !retry) continue;
      if (fresh) next++;
      if (start_job(reader, port, command, &jobs[j], &state, tls)) {
        active.push_back(j);
      } else {
        // A job that cannot connect or send is final at once and takes no place in active.
        state.finished = 1;
        outcome->failed++;
        finished++;
      }
    }
    reader_poll(reader, 5);
    for (size_t a = 0; a < active.size();) {
      const int j = active[a];
      job_state& state = states[static_cast<size_t>(j)];
      const job_result result = check_job(&jobs[j], wanted);
      if (result == JOB_PENDING) {
        a++;
        continue;
      }
      // The next entry slides into place a, so a is not advanced.
      active.erase(active.begin() + static_cast<long>(a));
      state.started = 0;
      // Only an accepted job with keep holds on to its connection; a retry connects afresh.
      if (result != JOB_ACCEPTED || !jobs[j].keep) drop_connection(reader, jobs[j].conn);
      // Once its retries are used up, a JOB_RETRY falls through and is counted as refused.
      if (result == JOB_RETRY && state.retries < MAX_FULL_RETRIES) {
        state.retries++;
        state.retry_at_ns = now_ns() + FULL_RETRY_DELAY_NS;
        outcome->full_retries++;
        continue;
      }
      state.finished = 1;
      finished++;
      outcome->last_done_ns = now_ns();
      if (result == JOB_ACCEPTED) {
        outcome->accepted++;
        outcome->durations_ns.push_back(outcome->last_done_ns - state.start_ns);
      } else if (result == JOB_REFUSED || result == JOB_RETRY) {
        outcome->refused++;
      } else {
        outcome->failed++;
      }
    }
  }
  // Time ran out on these. They keep started set, so the loop below, which counts jobs not begun
  // or still pausing, does not count them twice.
  for (int j : active) {
    drop_connection(reader, jobs[j].conn);
    outcome->failed++;
  }
  for (int j = 0; j < count; j++) {
    const job_state& state = states[static_cast<size_t>(j)];
    if (!state.finished && !state.started) outcome->failed++;
  }
  return outcome->accepted == count;
}
