// What the scenarios that run on servers of their own share: the server and
// its reader, logging in a set of users, asking for the room list until it
// shows what is wanted, and a probe that chats in a room of its own on a
// thread of its own while the main reader is busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"

// A scenario's own server and the reader of its connections; stopped and
// removed by side_stop.
struct side_run {
  bench_server server;
  bench_reader reader;
  delivery_stats stats;
  floor_pairs floor;
};

// Starts the scenario's server (names go into chat.db). Returns 1, or 0 with
// a note naming scenario.
int side_start(bench_env* env, side_run* run, const char* scenario, server_options options);

// Stops the server and notes a failure to end with 0. Returns 1 when it
// ended by itself with 0; run->server.stop_ns then tells how long it took.
int side_stop(bench_env* env, side_run* run, const char* scenario);

// Names "bu00000".. for count users.
std::vector<std::string> crowd_names(int count);

// Logs in names[i] on conns[i] (user 0 first and alone, then the rest over
// 50 connections at once) and waits until user 0 has seen everyone else
// arrive. Returns 1, or 0 with a note naming scenario.
int side_login(bench_env* env, side_run* run, const char* scenario, std::vector<bench_conn>* conns,
               const std::vector<std::string>& names, const tls_client* tls);

// Asks "/rooms" on observer (at most every 200 ms, one question at a time)
// until a reply satisfies done or timeout_ns has passed. Returns 1 when one did.
int wait_for_rooms(bench_reader* reader, bench_conn* observer,
                   const std::function<bool(const room_census&)>& done, int64_t timeout_ns);

// A few users in a room of their own who take turns to say a line every
// 250 ms, read on the probe's own thread and reader; records every delivery's
// latency.
struct chat_probe {
  bench_reader reader;
  delivery_stats stats;
  std::vector<bench_conn*> members;  // watched by the probe's reader while it runs
  std::vector<run_sender> senders;
  std::atomic<int> stop{0};
  int lines = 0;  // lines said
  std::thread thread;
};

// Moves members from the main reader to the probe's and starts it.
int probe_start(chat_probe* probe, bench_reader* main_reader,
                const std::vector<bench_conn*>& members);

// Stops the probe, waits up to 200 ms for the last line, and hands the
// members back to the main reader. Returns the worst latency seen (ns), or
// -1 when a line did not reach every other member (or came twice or out of
// order), or none was said.
int64_t probe_stop(chat_probe* probe, bench_reader* main_reader);
