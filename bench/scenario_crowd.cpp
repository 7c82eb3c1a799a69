// Ten thousand users on a server of their own. A login storm first: the
// 10,000 connect at once, each sending its LOGIN when it is up, against the time that
// auth_threads threads of crypt need for them, while a probe chats in a room
// of its own. Each user then moves to a room of 500; the server's idle memory
// per user; latency at 500 lines/s into those rooms; then everyone joins one
// room of 10,000 for a fan-out there. The floors (9,999 loopback pairs) are
// measured after the server has gone, when their descriptors are free.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "bench_clock.h"
#include "bench_net.h"
#include "bench_side.h"
#include "bench_storm.h"

namespace {

constexpr char SCENARIO[] = "crowd";
constexpr int ROOMS = 20;        // of 500 users each, in a crowd of 10,000
constexpr int AUTH_THREADS = 4;  // written into server.conf
constexpr int PROBES = 9;
constexpr int64_t CRYPT_FLOOR_NS = 2 * NS_PER_S;
constexpr double STORM_SLACK = 1.3;
constexpr int64_t PROBE_LIMIT_NS = 50 * NS_PER_MS;
constexpr int64_t ROOMS_WAIT_NS = 120 * NS_PER_S;
constexpr int64_t QUIET_NS = 300 * NS_PER_MS;
constexpr int64_t QUIET_TIMEOUT_NS = 60 * NS_PER_S;
constexpr double MEMORY_TARGET_KIB = 4;
constexpr int LATENCY_SENDERS_PER_ROOM = 10;  // 25 lines each at 500/s for 10 s
constexpr int LATENCY_RATE = 500;
constexpr double LATENCY_P99_LIMIT = 1.5;
constexpr int FANOUT_SENDERS_PER_ROOM = 5;  // users 10..14 of each room of 500
constexpr int FANOUT_LINES = 5;
constexpr double FANOUT_TARGET = 0.5;
constexpr int64_t FANOUT_TIMEOUT_NS = 120 * NS_PER_S;
constexpr long FLOOR_SPARE_DESCRIPTORS = 16;  // left free beside the floor's pairs

std::string room_name(int room) {
  char name[16];
  snprintf(name, sizeof name, "r%02d", room);
  return name;
}

// Everything the crowd's run keeps between its steps.
struct crowd_run {
  explicit crowd_run(int users)
      : size(users), room_size(users / ROOMS), crowd(static_cast<size_t>(users)) {}
  int size;       // users in the crowd (10,000 unless asked otherwise)
  int room_size;  // size / ROOMS
  side_run side;
  std::vector<bench_conn> crowd;
  std::vector<bench_conn> extra = std::vector<bench_conn>(1 + PROBES);  // observer, probes
  room_census census;
  long empty_rss_kib = -1;
  fanout_result fanout;
  double fanout_cpu_s = 0;
  latency_plan plan;
  latency_result latency;
  int latency_ran = 0;
};

std::vector<std::string> all_names(int size) {
  std::vector<std::string> names = crowd_names(size);
  names.push_back("bobserver");
  for (int i = 0; i < PROBES; i++) names.push_back("bprobe" + std::to_string(i));
  return names;
}

// The observer and the probes log in first; the probes go to room "probe".
int seat_helpers(bench_env* env, crowd_run* run, const std::vector<std::string>& names) {
  // Their numbers follow the crowd's.
  for (size_t i = 0; i < run->extra.size(); i++)
    run->extra[i].index = run->size + static_cast<int>(i);
  const std::vector<std::string> helper_names(names.begin() + run->size, names.end());
  if (!side_login(env, &run->side, SCENARIO, &run->extra, helper_names, nullptr)) return 0;
  run->extra[0].census = &run->census;
  for (int i = 1; i <= PROBES; i++)
    send_command(&run->extra[static_cast<size_t>(i)], "/join probe", 1);
  return wait_for_rooms(
      &run->side.reader, &run->extra[0],
      [](const room_census& c) {
        auto probe = c.members.find("probe");
        return probe != c.members.end() && probe->second == PROBES;
      },
      ROOMS_WAIT_NS);
}

void report_storm(bench_env* env, int size, const storm_outcome& storm, double crypt_per_s,
                  int64_t probe_worst_ns, int probe_lines) {
  const double seconds =
      storm.last_answer_ns > 0
          ? static_cast<double>(storm.last_answer_ns - storm.first_sent_ns) / NS_PER_S
          : NAN;
  const double limit = crypt_per_s > 0 ? size / (AUTH_THREADS * crypt_per_s) * STORM_SLACK : 0;
  const int all = storm.answered == size;
  char target[40];
  snprintf(target, sizeof target, "all %d", size);
  report_value(&env->report, "login storm", "LOGINs answered", "", storm.answered, target,
               verdict_of(all));
  snprintf(target, sizeof target, "<= %.1f s", limit);
  report_floor(&env->report, "login storm", "last answer after", "s", seconds, limit / STORM_SLACK,
               seconds / (limit / STORM_SLACK), target, verdict_of(all && seconds <= limit));
  report_value(&env->report, "login storm", "crypt/s of one thread", "1/s", crypt_per_s, "",
               VERDICT_NONE);
  const double worst_ms =
      probe_worst_ns >= 0 ? static_cast<double>(probe_worst_ns) / NS_PER_MS : NAN;
  report_value(&env->report, "login storm", "chat line meanwhile, worst", "ms", worst_ms,
               "<= 50 ms", verdict_of(probe_worst_ns >= 0 && probe_worst_ns <= PROBE_LIMIT_NS));
  report_value(&env->report, "login storm", "chat lines said meanwhile", "", probe_lines, "",
               VERDICT_NONE);
  if (storm.refused || storm.failed || storm.connected < size) {
    report_note(&env->report, "login storm: %d connected, %d answered, %d refused, %d failed",
                storm.connected, storm.answered, storm.refused, storm.failed);
  }
}

// The storm; each user sends "/join rNN" as soon as its greeting is in and
// from then on is only skimmed (the arrivals flood every member).
int storm_step(bench_env* env, crowd_run* run, const std::vector<std::string>& names) {
  const double crypt_before = crypt_rate(CRYPT_FLOOR_NS);
  std::vector<bench_conn*> members;
  for (int i = 1; i <= PROBES; i++) members.push_back(&run->extra[static_cast<size_t>(i)]);
  chat_probe probe;
  const int probing = probe_start(&probe, &run->side.reader, members);
  for (int i = 0; i < run->size; i++) run->crowd[static_cast<size_t>(i)].index = i;
  storm_outcome storm;
  const std::vector<std::string> crowd_only(names.begin(), names.begin() + run->size);
  const int64_t limit_ns =
      crypt_before > 0 ? static_cast<int64_t>(run->size / (AUTH_THREADS * crypt_before) * NS_PER_S)
                       : 0;
  const int room_size = run->room_size;
  run_storm(
      &run->side.reader, run->side.server.port, &run->crowd, crowd_only, nullptr,
      limit_ns * 2 + 10 * NS_PER_S,
      [room_size](bench_conn* conn) {
        send_command(conn, ("/join " + room_name(conn->index / room_size)).c_str(), 1);
        conn->skim = 1;
      },
      &storm);
  const int64_t worst = probing ? probe_stop(&probe, &run->side.reader) : -1;
  // Other load on the machine can only slow one thread down: the floor is the
  // better of a measurement before the storm and one after it.
  const double crypt_per_s = std::max(crypt_before, crypt_rate(CRYPT_FLOOR_NS));
  report_storm(env, run->size, storm, crypt_per_s, worst, probe.lines);
  if (worst < 0) {
    report_note(&env->report, "login storm: the probe's %d lines made %lld of %lld deliveries",
                probe.lines, static_cast<long long>(probe.stats.deliveries),
                static_cast<long long>(probe.lines) * (PROBES - 1));
  }
  return storm.answered == run->size;
}

int room_has(const room_census& census, const std::string& name, int members) {
  auto room = census.members.find(name);
  return room != census.members.end() && room->second == members;
}

int rooms_complete(const room_census& census, int room_size) {
  for (int r = 0; r < ROOMS; r++) {
    if (!room_has(census, room_name(r), room_size)) return 0;
  }
  return 1;
}

void report_memory(bench_env* env, crowd_run* run) {
  const long idle = server_memory_kib(&run->side.server, "VmRSS:");
  const long peak = server_memory_kib(&run->side.server, "VmHWM:");
  const double per_user = idle >= 0 && run->empty_rss_kib >= 0
                              ? static_cast<double>(idle - run->empty_rss_kib) / run->size
                              : NAN;
  report_value(&env->report, "crowd memory", "idle RSS per user above empty", "KiB", per_user,
               "<= 4 KiB", verdict_of(per_user <= MEMORY_TARGET_KIB));
  report_value(&env->report, "crowd memory", "RSS of the empty server", "MiB",
               run->empty_rss_kib / 1024.0, "", VERDICT_NONE);
  report_value(&env->report, "crowd memory", "RSS, all users in and idle", "MiB", idle / 1024.0, "",
               VERDICT_NONE);
  report_value(&env->report, "crowd memory", "peak RSS (VmHWM) so far", "MiB", peak / 1024.0, "",
               VERDICT_NONE);
}

void stop_skimming(crowd_run* run) {
  for (bench_conn& conn : run->crowd) conn.skim = 0;
}

void latency_step(crowd_run* run) {
  std::vector<run_sender> senders;
  for (int j = 0; j < LATENCY_SENDERS_PER_ROOM; j++) {
    for (int r = 0; r < ROOMS; r++) {
      const int user = r * run->room_size + j;
      senders.push_back(run_sender{&run->crowd[static_cast<size_t>(user)], user});
    }
  }
  run->plan = latency_plan_of(LATENCY_RATE, run->room_size - 1);
  run->latency =
      latency_on_server(&run->side.reader, &run->side.stats, senders, run->size, run->plan);
  run->latency_ran = 1;
}

int join_all_step(bench_env* env, crowd_run* run) {
  for (bench_conn& conn : run->crowd) {
    send_command(&conn, "/join all", 1);
    conn.skim = 1;
  }
  const int size = run->size;
  if (!wait_for_rooms(
          &run->side.reader, &run->extra[0],
          [size](const room_census& c) { return room_has(c, "all", size); }, ROOMS_WAIT_NS)) {
    report_note(&env->report, "crowd: the room of all %d was not complete in time", size);
    return 0;
  }
  reader_wait_quiet(&run->side.reader, QUIET_NS, QUIET_TIMEOUT_NS);
  stop_skimming(run);
  return 1;
}

void fanout_step(crowd_run* run) {
  std::vector<run_sender> senders;
  for (int r = 0; r < ROOMS; r++) {
    for (int j = 0; j < FANOUT_SENDERS_PER_ROOM; j++) {
      const int user = r * run->room_size + LATENCY_SENDERS_PER_ROOM + j;
      senders.push_back(run_sender{&run->crowd[static_cast<size_t>(user)], user});
    }
  }
  const int64_t cpu_before = server_cpu_ns(&run->side.server);
  run->fanout = fanout_on_server(&run->side.reader, &run->side.stats, senders, FANOUT_LINES,
                                 run->size - 1, run->size, FANOUT_TIMEOUT_NS);
  run->fanout_cpu_s = static_cast<double>(server_cpu_ns(&run->side.server) - cpu_before) / NS_PER_S;
}

// The steps on the server; each needs the one before it.
void run_on_server(bench_env* env, crowd_run* run, const std::vector<std::string>& names) {
  run->empty_rss_kib = server_memory_kib(&run->side.server, "VmRSS:");
  if (!seat_helpers(env, run, names)) {
    report_note(&env->report, "crowd: the observer and probes could not be seated");
    return;
  }
  if (!storm_step(env, run, names)) return;
  const int room_size = run->room_size;
  if (!wait_for_rooms(
          &run->side.reader, &run->extra[0],
          [room_size](const room_census& c) { return rooms_complete(c, room_size); },
          ROOMS_WAIT_NS)) {
    report_note(&env->report, "crowd: the %d rooms of %d were not complete in time", ROOMS,
                room_size);
    return;
  }
  reader_wait_quiet(&run->side.reader, QUIET_NS, QUIET_TIMEOUT_NS);
  report_memory(env, run);
  stop_skimming(run);
  latency_step(run);
  if (join_all_step(env, run)) fanout_step(run);
}

void close_all_conns(crowd_run* run) {
  for (bench_conn& conn : run->crowd) {
    reader_unwatch(&run->side.reader, &conn);
    conn_close(&conn);
  }
  for (bench_conn& conn : run->extra) {
    reader_unwatch(&run->side.reader, &conn);
    conn_close(&conn);
  }
}

void report_floors(bench_env* env, crowd_run* run) {
  if (run->latency_ran) {
    latency_result floor;
    if (floor_open(&run->side.floor, &run->side.reader, run->room_size - 1)) {
      floor = latency_on_floor(&run->side.reader, &run->side.stats, &run->side.floor,
                               ROOMS * LATENCY_SENDERS_PER_ROOM, run->plan, 1);
      floor_close(&run->side.floor, &run->side.reader);
    }
    report_latency(&env->report, "crowd 500/s", run->latency, floor, run->plan, LATENCY_P99_LIMIT);
  }
  if (run->fanout.expected == 0) return;
  // One recipient per line of the room of all; a descriptor limit that
  // cannot hold that many pairs gets as many as it can (the rate per
  // delivery hardly depends on the last few recipients), and a note says so.
  const long free_pairs = (descriptors_free() - FLOOR_SPARE_DESCRIPTORS) / 2;
  const int recipients = static_cast<int>(std::min<long>(run->size - 1, free_pairs));
  fanout_result floor;
  if (recipients > 0 && floor_open(&run->side.floor, &run->side.reader, recipients)) {
    floor = fanout_on_floor(&run->side.reader, &run->side.stats, &run->side.floor,
                            ROOMS * FANOUT_SENDERS_PER_ROOM, FANOUT_LINES, FLOOR_BATCH_LINES,
                            FANOUT_TIMEOUT_NS);
    floor_close(&run->side.floor, &run->side.reader);
    if (recipients < run->size - 1) {
      report_note(&env->report,
                  "crowd fan-out: the descriptor limit held a floor of %d "
                  "recipients, not %d",
                  recipients, run->size - 1);
    }
  } else {
    report_note(&env->report, "crowd fan-out: the floor's %d loopback pairs could not be made",
                recipients);
  }
  const fanout_result& server = run->fanout;
  const int complete = server.deliveries == server.expected && server.anomalies == 0;
  const double ratio = ratio_of(server.per_second, floor.per_second);
  report_floor(&env->report, "crowd fan-out", "deliveries/s, batched floor", "1/s",
               server.per_second, floor.per_second, ratio, "ratio >= 0.5",
               verdict_of(complete && ratio >= FANOUT_TARGET));
  report_value(&env->report, "crowd fan-out", "deliveries per server CPU s", "1/s",
               run->fanout_cpu_s > 0 ? server.deliveries / run->fanout_cpu_s : 0, "", VERDICT_NONE);
  note_fanout(&env->report, "crowd fan-out", server);
  note_fanout(&env->report, "crowd fan-out floor", floor);
}

}  // namespace

int scenario_crowd(bench_env* env) {
  auto run = std::make_unique<crowd_run>(env->crowd_size);
  const std::vector<std::string> names = all_names(run->size);
  server_options options;
  options.accounts = names;
  options.extra_conf = "max_clients=" + std::to_string(run->size + 1 + PROBES) +
                       "\nauth_threads=" + std::to_string(AUTH_THREADS) + "\n";
  if (!side_start(env, &run->side, SCENARIO, options)) return 0;
  run_on_server(env, run.get(), names);
  // SIGTERM with everyone still in: closing 10,000 sessions first would
  // announce each departure to all who remain.
  const int clean = side_stop(env, &run->side, SCENARIO);
  report_value(&env->report, "crowd", "exit 0 after SIGTERM, all in", "s",
               clean ? static_cast<double>(run->side.server.stop_ns) / NS_PER_S : NAN, "",
               VERDICT_NONE);
  close_all_conns(run.get());
  // The server's descriptors are free now for the floors' pairs.
  if (reader_open(&run->side.reader)) {
    report_floors(env, run.get());
    reader_close(&run->side.reader);
  }
  return run->fanout.expected > 0 && run->fanout.deliveries == run->fanout.expected;
}
