// Fan-out and latency runs on any set of connections, and their floors.
#include "bench_runs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "bench_clock.h"

namespace {

// Two kinds of load are driven through the reader and its delivery_stats. Fan-out is a closed
// loop, where a sender's next line waits until its previous one has been seen; latency is an open
// loop, where a second thread sends on a fixed timetable while the calling thread polls. Each run
// resets the stats, attaches them to the reader, polls until the expected deliveries are in or
// time is up, then detaches them and condenses them into a result. The floor runs hand their
// sending to a thread running floor_send, which must be joined before its plan goes out of scope.
constexpr int64_t LEAD_NS = 50 * NS_PER_MS;  // between planning and the first line
constexpr int64_t DRAIN_NS = 10 * NS_PER_S;  // wait for stragglers after the last line

fanout_result fanout_of(const delivery_stats* stats, int64_t expected, int64_t start_ns) {
  fanout_result result;
  result.expected = expected;
  result.deliveries = stats->deliveries;
  result.anomalies = stats->anomalies;
  result.elapsed_ns = stats->last_delivery_ns - start_ns;
  // Without a usable delivery time the rate stays 0. Otherwise 1,000,000 deliveries in
  // 2,000,000,000 ns give 500,000 per second.
  if (result.elapsed_ns > 0) {
    result.per_second = result.deliveries * 1e9 / static_cast<double>(result.elapsed_ns);
  }
  return result;
}

}  // namespace

// Slots 0..n-1 for the senders' numbers, so that few senders among many
// users keep the tables small.
void stats_map_senders(delivery_stats* stats, const std::vector<run_sender>& senders) {
  int highest = 0;
  for (const run_sender& sender : senders) highest = std::max(highest, sender.number);
  // Sized by the highest number, not by the count: senders 3 and 40 give 41 entries, with 0 at
  // index 3, 1 at index 40 and -1 elsewhere. Numbers must not be negative.
  stats->slot_of_sender.assign(static_cast<size_t>(highest) + 1, -1);
  for (size_t slot = 0; slot < senders.size(); slot++) {
    stats->slot_of_sender[static_cast<size_t>(senders[slot].number)] = static_cast<int>(slot);
  }
}

int send_command(bench_conn* conn, const char* command, int always_end) {
  char line[128];
  const int len =
      snprintf(line, sizeof line, "%s%s", command, conn->ends_texts || always_end ? "\n" : "");
  // snprintf returns the length the whole text would have had, so a command that does not fit is
  // refused rather than sent cut off.
  if (len < 0 || static_cast<size_t>(len) >= sizeof line) return 0;
  return conn_send(conn, line, static_cast<size_t>(len));
}

// The senders point into the caller's array, which must neither move nor go away while they are in
// use.
std::vector<run_sender> senders_of(bench_conn* conns, int count) {
  std::vector<run_sender> senders;
  for (int i = 0; i < count; i++) senders.push_back(run_sender{&conns[i], i});
  return senders;
}

int send_chat(const run_sender& sender, int seq, size_t text_length) {
  bench_conn* conn = sender.conn;
  // The window is checked before anything is formatted: with 60 lines counted, the next call
  // returns 0 without touching the connection.
  if (conn->fd < 0 || conn->lines_sent >= RATE_LIMIT_LINES) return 0;
  char text[1100];
  // The send time is taken here, just before the send, and travels in the text. One byte of the
  // buffer is held back for the line end.
  size_t len = format_chat_text(text, sizeof text - 1, sender.number, seq, now_ns(), text_length);
  // The line end replaces the terminating null, so from here on text is only valid together with
  // len.
  text[len++] = '\n';
  // Counted before the send, so a failed attempt uses up a place in the window too.
  conn->lines_sent++;
  return conn_send(conn, text, len);
}

double ratio_of(double server, double floor) { return floor > 0 ? server / floor : 0; }

fanout_result fanout_on_server(bench_reader* reader, delivery_stats* stats,
                               const std::vector<run_sender>& senders, int lines_per_sender,
                               int recipients_per_line, int index_space, int64_t timeout_ns) {
  const int count = static_cast<int>(senders.size());
  // Widened before multiplying. Ten senders with 50 lines each to 499 recipients make 249,500
  // deliveries.
  const int64_t expected = static_cast<int64_t>(count) * lines_per_sender * recipients_per_line;
  stats_reset(stats, count, index_space, 0, 0);
  // Must follow stats_reset, which starts the run's tables afresh; the slots given here are also
  // the indexes into senders and next_seq below.
  stats_map_senders(stats, senders);
  stats->self_check = 1;
  reader->stats = stats;
  std::vector<int> next_seq(static_cast<size_t>(count));
  const int64_t start = now_ns();
  for (int s = 0; s < count; s++) {
    // next_seq holds the number of the sender's next line. A sender whose first send fails is set
    // to the end and stays silent, but expected is not lowered, so the run then lasts until the
    // time-out.
    next_seq[s] = send_chat(senders[s], 0, MARKER_TEXT_LEN) ? 1 : lines_per_sender;
  }
  while (stats->deliveries < expected && now_ns() - start < timeout_ns) {
    reader_poll(reader, 50);
    for (int s : stats->newly_observed) {
      if (next_seq[s] < lines_per_sender && stats->observed[s] >= next_seq[s] - 1) {
        // After a failure the increment below takes next_seq one past the limit, which still fails
        // the test above, so the sender stays stopped.
        if (!send_chat(senders[s], next_seq[s], MARKER_TEXT_LEN)) next_seq[s] = lines_per_sender;
        next_seq[s]++;
      }
    }
    stats->newly_observed.clear();
  }
  // Detached so that stragglers read later are not added to a finished run.
  reader->stats = nullptr;
  return fanout_of(stats, expected, start);
}

fanout_result fanout_on_floor(bench_reader* reader, delivery_stats* stats, floor_pairs* pairs,
                              int senders, int lines_per_sender, int batch, int64_t timeout_ns) {
  const int64_t expected = static_cast<int64_t>(senders) * lines_per_sender * pairs->count;
  stats_reset(stats, senders, pairs->count, 0, 0);
  // No self_check here: recipients are numbered by pair, so sender 3 and recipient 3 are not the
  // same user.
  reader->stats = stats;
  floor_plan plan;
  plan.pairs = pairs;
  plan.lines = senders * lines_per_sender;
  plan.senders = senders;
  plan.batch = batch;
  plan.text_length = MARKER_TEXT_LEN;
  std::thread sender(floor_send, &plan);
  // Used for the time-out only; the rate is based on plan.started_ns, which is read after the
  // join.
  const int64_t start = now_ns();
  while (stats->deliveries < expected && now_ns() - start < timeout_ns) reader_poll(reader, 50);
  // Comes before the join because polling has stopped: after a time-out the thread may still be
  // writing to pairs that nobody drains, and the join could wait on it.
  floor_abort(pairs, reader);
  sender.join();
  reader->stats = nullptr;
  return fanout_of(stats, expected, plan.started_ns);
}

void note_fanout(bench_report* report, const char* what, const fanout_result& result) {
  if (result.deliveries == result.expected && result.anomalies == 0) return;
  report_note(report, "%s: %lld of %lld deliveries, %lld out of order or repeated", what,
              static_cast<long long>(result.deliveries), static_cast<long long>(result.expected),
              static_cast<long long>(result.anomalies));
}

latency_plan latency_plan_of(int lines_per_second, int recipients_per_line) {
  latency_plan plan;
  plan.lines = lines_per_second * LATENCY_SECONDS;
  // Whole nanoseconds, and lines_per_second must not be 0. At 100 lines a second to 499 recipients
  // the plan has 1000 lines, one every 10 ms, and 499,000 expected deliveries.
  plan.interval_ns = NS_PER_S / lines_per_second;
  plan.expected = static_cast<int64_t>(plan.lines) * recipients_per_line;
  return plan;
}

namespace {

// Deliveries follow the order in which broadcasts got the lock; a line that
// lines due after it overtook waited while others were let in first.
void count_overtaking(const std::vector<int64_t>& first, latency_result* result) {
  for (size_t line = 0; line < first.size(); line++) {
    // A first arrival of 0 means the line was not seen; it neither counts as overtaken nor
    // overtakes.
    if (!first[line]) continue;
    int64_t overtakers = 0;
    for (size_t later = line + 1; later < first.size(); later++) {
      if (first[later] && first[later] < first[line]) overtakers++;
    }
    if (overtakers) result->overtaken++;
    if (overtakers > result->most_overtakers) result->most_overtakers = overtakers;
  }
}

void send_schedule(const std::vector<run_sender>* senders, latency_plan plan, int64_t first_ns,
                   int* failures) {
  const int count = static_cast<int>(senders->size());
  for (int i = 0; i < plan.lines; i++) {
    // Each wake-up is computed from the start of the run, so one slow send does not shift the
    // lines after it.
    sleep_until_ns(first_ns + plan.interval_ns * i);
    if (!send_chat((*senders)[i % count], i / count, MARKER_TEXT_LEN)) (*failures)++;
  }
}

void collect(bench_reader* reader, const delivery_stats* stats, const latency_plan& plan,
             int64_t last_line_ns) {
  // Ends early once everything has arrived; the limit matters only when deliveries are missing.
  const int64_t give_up = last_line_ns + DRAIN_NS;
  while (stats->deliveries < plan.expected && now_ns() < give_up) reader_poll(reader, 20);
}

void start_run(bench_reader* reader, delivery_stats* stats, int senders, int index_space,
               const latency_plan& plan) {
  stats_reset(stats, senders, index_space, 1, 0);
  // The extra one covers an uneven division: 1000 lines from 30 senders reach sequence number 33,
  // and 1000 / 30 + 1 = 34 makes room for it. Entries left unused count as unseen lines.
  stats_track_spread(stats, plan.lines / senders + 1);
  // Reserved in advance so that the vector does not have to grow, and copy itself, in the middle
  // of the measurement.
  stats->latencies_ns.reserve(static_cast<size_t>(plan.expected));
  reader->stats = stats;
}

// Line i of the schedule is line i of the spread tables (seq * senders + slot).
// For a line that was due before the one ahead of it had reached everyone, the
// pause between the two shows what handing over from one broadcast to the
// next costs.
latency_result summarise(delivery_stats* stats, const latency_plan& plan, int64_t first_ns) {
  latency_result result;
  std::vector<int64_t> spreads, handovers;
  const std::vector<int64_t>& first = stats->line_first_ns;
  const std::vector<int64_t>& last = stats->line_last_ns;
  for (size_t line = 0; line < first.size(); line++) {
    if (first[line]) spreads.push_back(last[line] - first[line]);
    const size_t next = line + 1;
    if (next < first.size() && first[line] && first[next] &&
        first_ns + plan.interval_ns * static_cast<int64_t>(next) < last[line]) {
      // Negative when the next line's first arrival came before this line's last, that is, when
      // the two broadcasts overlapped.
      handovers.push_back(first[next] - last[line]);
    }
  }
  result.queued = static_cast<int64_t>(handovers.size());
  count_overtaking(first, &result);
  std::sort(handovers.begin(), handovers.end());
  result.handover_p50 = percentile_of_sorted(handovers, 0.50);
  std::sort(spreads.begin(), spreads.end());
  result.spread_p50 = percentile_of_sorted(spreads, 0.50);
  result.spread_p99 = percentile_of_sorted(spreads, 0.99);
  result.deliveries = stats->deliveries;
  result.anomalies = stats->anomalies;
  std::vector<int64_t>& all = stats->latencies_ns;
  // Sorts the run's own samples in place, which saves a copy but loses their arrival order.
  std::sort(all.begin(), all.end());
  result.p50 = percentile_of_sorted(all, 0.50);
  result.p99 = percentile_of_sorted(all, 0.99);
  result.worst = all.empty() ? 0 : all.back();
  // upper_bound finds the first value above the limit, so a delivery at exactly LATE_NS is not
  // late.
  result.late = all.end() - std::upper_bound(all.begin(), all.end(), LATE_NS);
  return result;
}

double ms(int64_t ns) { return static_cast<double>(ns) / NS_PER_MS; }

double ratio_ns(int64_t server, int64_t floor) {
  return floor > 0 ? static_cast<double>(server) / static_cast<double>(floor) : 0;
}

}  // namespace

int64_t percentile_of_sorted(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Expects p from 0 to 1. For 1000 values and 0.99 the index is 990, so nine values lie after the
  // one returned.
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  // Reached when p is 1, where the index would be one past the end.
  if (rank >= sorted.size()) rank = sorted.size() - 1;
  return sorted[rank];
}

latency_result latency_on_server(bench_reader* reader, delivery_stats* stats,
                                 const std::vector<run_sender>& senders, int index_space,
                                 const latency_plan& plan) {
  start_run(reader, stats, static_cast<int>(senders.size()), index_space, plan);
  stats_map_senders(stats, senders);
  stats->self_check = 1;
  int failures = 0;
  const int64_t first = now_ns() + LEAD_NS;
  std::thread sender(send_schedule, &senders, plan, first, &failures);
  collect(reader, stats, plan, first + plan.interval_ns * plan.lines);
  // The thread holds pointers to senders and failures, so the join must come before failures is
  // read and before this function returns.
  sender.join();
  reader->stats = nullptr;
  latency_result result = summarise(stats, plan, first);
  result.failures = failures;
  return result;
}

latency_result latency_on_floor(bench_reader* reader, delivery_stats* stats, floor_pairs* pairs,
                                int senders, const latency_plan& plan, int batch) {
  start_run(reader, stats, senders, pairs->count, plan);
  floor_plan sends;
  sends.pairs = pairs;
  sends.lines = plan.lines;
  sends.senders = senders;
  sends.first_ns = now_ns() + LEAD_NS;
  sends.interval_ns = plan.interval_ns;
  sends.batch = batch;
  sends.text_length = MARKER_TEXT_LEN;
  std::thread sender(floor_send, &sends);
  // The same deadline rule as on the server, so both runs wait equally long for stragglers.
  collect(reader, stats, plan, sends.first_ns + plan.interval_ns * plan.lines);
  floor_abort(pairs, reader);
  sender.join();
  reader->stats = nullptr;
  return summarise(stats, plan, sends.first_ns);
}

int latency_complete(const latency_result& result, const latency_plan& plan) {
  return result.deliveries == plan.expected && result.anomalies == 0 && result.failures == 0;
}

void report_latency(bench_report* report, const char* scenario, const latency_result& server,
                    const latency_result& floor, const latency_plan& plan, double p99_limit) {
  // An incomplete server run cannot meet a target: lost lines leave no latency sample, so its
  // percentiles could look better than they were.
  const int complete = latency_complete(server, plan);
  report_floor(report, scenario, "p50", "ms", ms(server.p50), ms(floor.p50),
               ratio_ns(server.p50, floor.p50), "", VERDICT_NONE);
  const double p99_ratio = ratio_ns(server.p99, floor.p99);
  char target[40];
  snprintf(target, sizeof target, "ratio <= %.2g", p99_limit);
  report_floor(report, scenario, "p99", "ms", ms(server.p99), ms(floor.p99), p99_ratio, target,
               verdict_of(complete && p99_ratio <= p99_limit));
  report_floor(report, scenario, "max", "ms", ms(server.worst), ms(floor.worst),
               ratio_ns(server.worst, floor.worst), "", VERDICT_NONE);
  // Counts go in with NAN as ratio, since a floor of zero late deliveries is an ordinary outcome
  // and would give nothing to divide by.
  report_floor(report, scenario, "deliveries later than 40 ms", "", server.late, floor.late, NAN,
               "none", verdict_of(complete && server.late == 0));
  report_floor(report, scenario, "one line's spread, p50", "ms", ms(server.spread_p50),
               ms(floor.spread_p50), ratio_ns(server.spread_p50, floor.spread_p50), "",
               VERDICT_NONE);
  report_floor(report, scenario, "one line's spread, p99", "ms", ms(server.spread_p99),
               ms(floor.spread_p99), ratio_ns(server.spread_p99, floor.spread_p99), "",
               VERDICT_NONE);
  report_floor(report, scenario, "lines queued behind another", "", server.queued, floor.queued,
               NAN, "", VERDICT_NONE);
  report_floor(report, scenario, "hand-over between them, p50", "ms", ms(server.handover_p50),
               ms(floor.handover_p50), NAN, "", VERDICT_NONE);
  report_floor(report, scenario, "lines overtaken by later ones", "", server.overtaken,
               floor.overtaken, NAN, "", VERDICT_NONE);
  report_floor(report, scenario, "most later lines ahead of one", "", server.most_overtakers,
               floor.most_overtakers, NAN, "", VERDICT_NONE);
  if (!complete) {
    report_note(
        report, "%s: %lld of %lld deliveries, %lld out of order or repeated, %d sends failed",
        scenario, static_cast<long long>(server.deliveries), static_cast<long long>(plan.expected),
        static_cast<long long>(server.anomalies), server.failures);
  }
}

int reader_wait_quiet(bench_reader* reader, int64_t quiet_ns, int64_t timeout_ns) {
  delivery_stats* kept = reader->stats;
  // Input is still read and cut into lines, but deliveries from an earlier run are kept out of the
  // statistics; the caller's pointer is put back at the end.
  reader->stats = nullptr;
  const int64_t start = now_ns();
  int64_t last_input = start;
  int64_t now = start;
  while (now - last_input < quiet_ns && now - start < timeout_ns) {
    // Any ready connection restarts the quiet period. With 200 ms of quiet asked for and input
    // every 150 ms, the loop runs to its time-out and the result is 0.
    if (reader_poll(reader, 10) > 0) last_input = now_ns();
    now = now_ns();
  }
  reader->stats = kept;
  return now - last_input >= quiet_ns;
}
