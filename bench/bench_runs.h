// The two load runs that several scenarios share, on any set of connections:
// fan-out (every sender as fast as the server takes its lines) and latency
// (lines on a steady schedule), each also against a floor of loopback pairs.
// Everything here runs on the thread that runs the reader, apart from the
// latency schedule's sender thread, which only sends.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_clock.h"
#include "bench_floors.h"
#include "bench_reader.h"
#include "bench_report.h"

// A user that sends in a run: its connection, and its number, which its chat
// texts carry (and which the recipients' connection indexes are compared with).
struct run_sender {
  bench_conn* conn;
  int number;
};

// The users 0..count-1 of an array of connections, as senders.
std::vector<run_sender> senders_of(bench_conn* conns, int count);

// Sends the sender's chat line number seq with text_length characters of text
// and a "\n", in one send, and counts it against the user's rate window.
// Returns 1, or 0 when it was not sent (a failed send or a used-up window).
int send_chat(const run_sender& sender, int seq, size_t text_length);

// Sends a command such as "/rooms", with a "\n" when the server ends its own
// texts (and so cuts what it receives at line ends) or always_end is set.
int send_command(bench_conn* conn, const char* command, int always_end = 0);

// Gives the senders' numbers the slots 0..n-1 in stats (after stats_reset).
void stats_map_senders(delivery_stats* stats, const std::vector<run_sender>& senders);

constexpr int RATE_LIMIT_LINES = 60;  // chat lines a user may send in one rate window

struct fanout_result {
  int64_t expected = 0;
  int64_t deliveries = 0;
  int64_t anomalies = 0;
  double per_second = 0;
  int64_t elapsed_ns = 0;  // from the first send to the last delivery
};

// Every sender sends lines_per_sender lines, the next once some recipient has
// the previous one; each line is due to reach recipients_per_line members.
// Recipients are connection indexes below index_space.
fanout_result fanout_on_server(bench_reader* reader, delivery_stats* stats,
                               const std::vector<run_sender>& senders, int lines_per_sender,
                               int recipients_per_line, int index_space, int64_t timeout_ns);

// The same lines (senders numbered 0..senders-1) written by one thread to the
// open pairs, batch lines per write.
fanout_result fanout_on_floor(bench_reader* reader, delivery_stats* stats, floor_pairs* pairs,
                              int senders, int lines_per_sender, int batch, int64_t timeout_ns);

// A notes line when a run is short of its deliveries or has anomalies.
void note_fanout(bench_report* report, const char* what, const fanout_result& result);

double ratio_of(double server, double floor);

// The schedule of a latency run: lines in all, one every interval_ns, each to
// recipients_per_line members.
struct latency_plan {
  int lines = 0;
  int64_t interval_ns = 0;
  int64_t expected = 0;
};

constexpr int LATENCY_SECONDS = 10;

latency_plan latency_plan_of(int lines_per_second, int recipients_per_line);

struct latency_result {
  int64_t deliveries = 0;
  int64_t anomalies = 0;
  int failures = 0;  // lines that could not be sent
  int64_t p50 = 0, p99 = 0, worst = 0, late = 0;
  int64_t spread_p50 = 0, spread_p99 = 0;  // first to last arrival of one line
  int64_t queued = 0;                      // lines due before their predecessor was out
  int64_t handover_p50 = 0;                // last arrival of one line to the first of the next
  int64_t overtaken = 0;                   // lines that a line due later got ahead of
  int64_t most_overtakers = 0;             // most later lines that got ahead of one line
};

constexpr int64_t LATE_NS = 40 * NS_PER_MS;  // a delivery later than this is late

// Line i goes from senders[i % n] on the plan's schedule; waits for the
// deliveries at most 10 s after the last line.
latency_result latency_on_server(bench_reader* reader, delivery_stats* stats,
                                 const std::vector<run_sender>& senders, int index_space,
                                 const latency_plan& plan);

// The same schedule from one thread to the open pairs, lines that are due
// together in one write of at most batch lines (1: the one-send floor).
latency_result latency_on_floor(bench_reader* reader, delivery_stats* stats, floor_pairs* pairs,
                                int senders, const latency_plan& plan,
                                int batch = FLOOR_BATCH_LINES);

// 1 when every delivery came, none twice or out of order, every line was sent.
int latency_complete(const latency_result& result, const latency_plan& plan);

// The rows of one latency run beside its floor; the p99 row's target is
// "ratio <= p99_limit" and the late row's "none".
void report_latency(bench_report* report, const char* scenario, const latency_result& server,
                    const latency_result& floor, const latency_plan& plan, double p99_limit);

// The value below which fraction p of the sorted values lie (nearest rank).
int64_t percentile_of_sorted(const std::vector<int64_t>& sorted, double p);

// Reads and ignores whatever arrives until nothing has come for quiet_ns, or
// timeout_ns has passed. Returns 1 when it went quiet.
int reader_wait_quiet(bench_reader* reader, int64_t quiet_ns, int64_t timeout_ns);
