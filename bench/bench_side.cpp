// Servers of the scenarios' own, cohorts of users, the room list and the probe.
#include "bench_side.h"

#include <algorithm>
#include <cstdio>

#include "bench_clock.h"
#include "bench_users.h"

namespace {

constexpr int LOGIN_WINDOW = 50;
constexpr int64_t LOGIN_TIMEOUT_NS = 30 * NS_PER_S;
constexpr int64_t ARRIVALS_WAIT_NS = 30 * NS_PER_S;
constexpr int64_t ROOMS_EVERY_NS = 200 * NS_PER_MS;
constexpr int64_t PROBE_EVERY_NS = 250 * NS_PER_MS;
constexpr int64_t PROBE_DRAIN_NS = 200 * NS_PER_MS;

// Sends and reads on one thread, so the probe's connections and statistics need no lock while it
// runs. Other threads should leave them alone until probe_stop has joined it.
void probe_loop(chat_probe* probe) {
  int64_t next = now_ns();
  const int count = static_cast<int>(probe->senders.size());
  while (!probe->stop) {
    if (now_ns() >= next) {
      send_chat(probe->senders[probe->lines % count], probe->lines / count, MARKER_TEXT_LEN);
      probe->lines++;
      // Advances from the planned time, not from now, so a late line does not shift the schedule
      // and missed ones are caught up.
      next += PROBE_EVERY_NS;
    }
    reader_poll(&probe->reader, 2);
  }
  const int64_t until = now_ns() + PROBE_DRAIN_NS;
  // Each line is expected at every member except its sender: 10 lines among 3 members make 20
  // deliveries. The drain ends early once they are all in.
  const int64_t expected = static_cast<int64_t>(probe->lines) * (count - 1);
  while (probe->stats.deliveries < expected && now_ns() < until) reader_poll(&probe->reader, 5);
}

}  // namespace

int side_start(bench_env* env, side_run* run, const char* scenario, server_options options) {
  options.child_nofile = env->child_nofile;
  char error[256];
  if (!reader_open(&run->reader)) {
    report_note(&env->report, "%s: cannot create an epoll set", scenario);
    return 0;
  }
  if (!server_start(&run->server, env->binary, options, error, sizeof error)) {
    report_note(&env->report, "%s: %s", scenario, error);
    // A failed server_start can leave its directory behind, so it is removed here.
    server_remove_dir(&run->server);
    return 0;
  }
  fprintf(stderr, "chat_bench: %s: server pid %d on port %d\n", scenario,
          static_cast<int>(run->server.pid), run->server.port);
  return 1;
}

int side_stop(bench_env* env, side_run* run, const char* scenario) {
  // Must be asked before server_stop, after which an early end could not be told from a requested
  // one.
  const int died = !server_alive(&run->server);
  const int clean = server_stop(&run->server);
  if (died) {
    report_note(&env->report, "%s: the server ended by itself (status %d); kept %s", scenario,
                run->server.exit_status, run->server.dir);
  } else if (!clean) {
    report_note(&env->report, "%s: the server did not end cleanly on SIGTERM (status %d)", scenario,
                run->server.exit_status);
  }
  // The directory of a server that ended by itself is kept even without env->keep, so that its log
  // and console output can be read.
  if (!died && !env->keep) server_remove_dir(&run->server);
  reader_close(&run->reader);
  // A server that ended early with status 0 still looks clean to server_stop, hence the second
  // test.
  return clean && !died;
}

std::vector<std::string> crowd_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    char name[16];
    bench_username(name, sizeof name, i);
    names.push_back(name);
  }
  return names;
}

// Logs in the first user alone, then the rest, and finally waits until the first has seen the
// others arrive. Success therefore means that the server has announced the whole cohort, not just
// accepted it.
int side_login(bench_env* env, side_run* run, const char* scenario, std::vector<bench_conn>* conns,
               const std::vector<std::string>& names, const tls_client* tls) {
  const int count = static_cast<int>(conns->size());
  std::vector<handshake_job> jobs(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    // The jobs point into names and conns, so neither vector may be resized while the handshakes
    // run, and names needs at least as many entries as conns.
    jobs[static_cast<size_t>(i)].username = names[static_cast<size_t>(i)].c_str();
    jobs[static_cast<size_t>(i)].conn = &(*conns)[static_cast<size_t>(i)];
    jobs[static_cast<size_t>(i)].keep = 1;
  }
  handshake_outcome first, rest;
  const int port = run->server.port;
  int ok =
      run_handshakes(&run->reader, port, "LOGIN", jobs.data(), 1, 1, LOGIN_TIMEOUT_NS, &first, tls);
  ok = ok && run_handshakes(&run->reader, port, "LOGIN", jobs.data() + 1, count - 1, LOGIN_WINDOW,
                            LOGIN_TIMEOUT_NS, &rest, tls);
  if (!ok) {
    report_note(&env->report, "%s: %d of %d users logged in (%d refused, %d failed)", scenario,
                first.accepted + rest.accepted, count, first.refused + rest.refused,
                first.failed + rest.failed);
    return 0;
  }
  bench_conn* watcher = &(*conns)[0];
  const int64_t deadline = now_ns() + ARRIVALS_WAIT_NS;
  // The watcher was there before the others, so with 50 users it must see 49 arrivals.
  while (watcher->presence_lines < count - 1 && now_ns() < deadline) {
    reader_poll(&run->reader, 20);
  }
  if (watcher->presence_lines < count - 1) {
    report_note(&env->report, "%s: only %d of %d arrivals were announced", scenario,
                watcher->presence_lines, count - 1);
    return 0;
  }
  return 1;
}

// Asks for the room list again and again until done accepts the census. observer->census must be
// set beforehand, since the replies are counted there. Returns 0 on timeout, on a closed
// connection or on a failed send.
int wait_for_rooms(bench_reader* reader, bench_conn* observer,
                   const std::function<bool(const room_census&)>& done, int64_t timeout_ns) {
  const room_census* census = observer->census;
  const int64_t deadline = now_ns() + timeout_ns;
  while (now_ns() < deadline && !observer->closed) {
    const int before = census->replies;
    const int64_t asked = now_ns();
    if (!send_command(observer, "/rooms", 1)) return 0;
    // A request without a reply is given up after 5 s, and the outer loop asks again if time
    // remains.
    while (census->replies == before && now_ns() - asked < 5 * NS_PER_S && now_ns() < deadline) {
      reader_poll(reader, 10);
    }
    // The room lines follow the heading; they are read a moment longer.
    const int64_t settle = now_ns() + 20 * NS_PER_MS;
    while (now_ns() < settle) reader_poll(reader, 5);
    // done is consulted only after a new reply, so an old census cannot satisfy it.
    if (census->replies > before && done(*census)) return 1;
    const int64_t pause = now_ns() + ROOMS_EVERY_NS;
    while (now_ns() < pause) reader_poll(reader, 10);
  }
  return 0;
}

int probe_start(chat_probe* probe, bench_reader* main_reader,
                const std::vector<bench_conn*>& members) {
  if (!reader_open(&probe->reader)) return 0;
  probe->members = members;
  probe->senders.clear();
  for (bench_conn* member : members) {
    // Each member leaves the main reader before joining the probe's, so that two threads do not
    // read the same connection. probe_stop moves them back.
    reader_unwatch(main_reader, member);
    if (!reader_watch(&probe->reader, member)) return 0;
    probe->senders.push_back(run_sender{member, member->index});
  }
  const int count = static_cast<int>(members.size());
  stats_reset(&probe->stats, count, 100000, 1, 0);
  stats_map_senders(&probe->stats, probe->senders);
  probe->stats.self_check = 1;
  probe->reader.stats = &probe->stats;
  probe->stop = 0;
  probe->lines = 0;
  // Started last, because the loop uses the senders, statistics and counters set above without a
  // lock.
  probe->thread = std::thread(probe_loop, probe);
  return 1;
}

// Gives the worst latency in ns, or -1 when nothing was measured, a delivery is missing or an
// anomaly was counted, so that a maximum over incomplete data is not reported.
int64_t probe_stop(chat_probe* probe, bench_reader* main_reader) {
  probe->stop = 1;
  // The join comes before the members move and the statistics are read, since the thread uses both
  // until it ends.
  if (probe->thread.joinable()) probe->thread.join();
  for (bench_conn* member : probe->members) {
    reader_unwatch(&probe->reader, member);
    reader_watch(main_reader, member);
  }
  reader_close(&probe->reader);
  const std::vector<int64_t>& all = probe->stats.latencies_ns;
  // The same count as probe_loop's drain; the size is made signed before 1 is taken off, so an
  // empty list cannot wrap around.
  const int64_t expected =
      static_cast<int64_t>(probe->lines) * (static_cast<int64_t>(probe->senders.size()) - 1);
  if (all.empty() || probe->stats.deliveries < expected || probe->stats.anomalies) return -1;
  return *std::max_element(all.begin(), all.end());
}
