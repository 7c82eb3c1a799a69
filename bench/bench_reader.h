// The one reader of the benchmark: drains every connection it watches, cuts
// the stream into lines and records the deliveries and server texts it finds.
// The server runs and their floors go through this same code, so that the
// reader's own cost appears on both sides of every ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_tls.h"

constexpr int BENCH_USERS = 500;           // users in the lobby, one per client slot
constexpr int BENCH_PEERS = BENCH_USERS - 1;  // recipients of one chat line
constexpr size_t CARRY_SIZE = 4096;        // room for an unfinished line and a greeting
constexpr size_t MARKER_TEXT_LEN = 33;     // "~m SSSSS QQQQ TTTTTTTTTTTTTTTTTTT"
constexpr int MAX_SENDER_NUMBER = 99999;   // the marker's five digits

// What the last handshake reply on a connection said.
enum reply_kind {
  REPLY_NONE = 0,
  REPLY_REGISTERED,
  REPLY_REGISTER_REFUSED,
  REPLY_AUTH_OK,
  REPLY_AUTH_REFUSED,
  REPLY_FULL,
  REPLY_REFUSED_OTHER,
};

// The member counts of the last "/rooms" reply, for a connection that asks.
struct room_census {
  std::map<std::string, int> members;  // room name to member count
  int replies = 0;                     // "Available Rooms:" headings seen
};

// One connection the reader watches: a user's session or the receiving end of
// a floor pair.
struct bench_conn {
  int fd = -1;
  int index = 0;               // user number, or floor recipient number
  int watched = 0;             // registered with the reader's epoll set
  int reply = REPLY_NONE;      // last handshake reply seen
  int authenticated = 0;       // "Authentication successful" arrived (a full server follows it)
  int greeted = 0;             // the session greeting arrived
  int ends_texts = 0;          // the greeting came with its own "\n": the server cuts
                               // what it receives at line ends, so commands need one
  int closed = 0;              // end of stream or an error was read
  int presence_lines = 0;      // "joined the chat" lines received
  int room_members = -1;       // lobby member count of the last "/rooms" reply
  int room_replies = 0;        // "/rooms" replies received
  int rate_limited = 0;        // rate-limit notices received
  int lines_sent = 0;          // chat lines this user sent in its rate window
  int64_t deliveries = 0;      // chat lines with a benchmark marker received
  int64_t last_arrival_ns = 0; // when the last read with a delivery returned
  int64_t longest_gap_ns = 0;  // longest wait between two such reads
  int skim = 0;                // only count the bytes: lines are not looked at
  int64_t skimmed_bytes = 0;   // bytes counted so
  room_census* census = nullptr;  // filled from "/rooms" replies when set; not owned
  std::unique_ptr<tls_link> tls;  // the TLS session, or null on a plain connection
  size_t carry_len = 0;        // bytes of an unfinished line kept in carry
  char carry[CARRY_SIZE];
};

// What the reader has learnt about the benchmark's chat lines in one run.
struct delivery_stats {
  int senders = 0;                   // sender slots in use
  int recipients = 0;                // recipient numbers in use
  int64_t deliveries = 0;            // marked chat lines received
  int64_t anomalies = 0;             // repeated, reordered or self-addressed lines
  int64_t last_delivery_ns = 0;      // arrival of the latest delivery
  int record_latency = 0;            // keep each delivery's latency
  int track_gaps = 0;                // keep each connection's longest gap
  int self_check = 0;                // senders are recipients: no one may get its own line
  std::vector<int64_t> latencies_ns; // arrival minus send time, one per delivery
  // A marker's sender number is the user's number. With slot_of_sender empty
  // it is also the sender's slot; otherwise slot_of_sender maps it (-1: not
  // a sender of this run), so that a few senders among many users keep the
  // tables below small.
  std::vector<int> slot_of_sender;
  std::vector<int> last_seq;         // [slot * recipients + recipient]
  std::vector<int> observed;         // highest sequence number seen per slot
  std::vector<int> newly_observed;   // slots whose observed rose since the last drain
  std::vector<int64_t> line_first_ns;  // per line (seq * senders + slot): first arrival
  std::vector<int64_t> line_last_ns;   // and last arrival, when spreads are tracked
};

// Starts a fresh run for senders x recipients; latency and gap keeping as asked.
void stats_reset(delivery_stats* stats, int senders, int recipients, int record_latency,
                 int track_gaps);

// Also keeps the first and last arrival of every line with a sequence number
// below max_seq, so that the spread of each broadcast can be read off.
void stats_track_spread(delivery_stats* stats, int max_seq);

// The reader: an epoll set over bench_conn records.
struct bench_reader {
  int epoll_fd = -1;
  delivery_stats* stats = nullptr;  // where deliveries are recorded; may be null
  int spin = 0;  // never sleep in epoll_wait, so that no send has to wake the reader
};

// Creates the epoll set. Returns 1, or 0.
int reader_open(bench_reader* reader);
void reader_close(bench_reader* reader);

// Starts or stops watching conn. Returns 1, or 0 when epoll refuses.
int reader_watch(bench_reader* reader, bench_conn* conn);
void reader_unwatch(bench_reader* reader, bench_conn* conn);

// Waits at most timeout_ms for input, then reads once from every ready
// connection and handles every complete line. Returns the number of ready
// connections (0 on time-out).
int reader_poll(bench_reader* reader, int timeout_ms);

// Clears conn's per-connection state for a new connection on fd (ending any
// TLS session it had; the old descriptor is not closed).
void conn_reset(bench_conn* conn, int fd, int index);

// Formats the benchmark's chat text for sender/seq, stamped sent_ns, padded
// with 'x' to exactly length characters (at least MARKER_TEXT_LEN).
// Returns the text's length.
size_t format_chat_text(char* out, size_t size, int sender, int seq, int64_t sent_ns,
                        size_t length);

// The chat line the server makes of such a text: "[lobby] NAME: TEXT\n".
// Returns its length.
size_t format_chat_line(char* out, size_t size, const char* username, const char* text);

// The name of benchmark user number n ("bu00000".."bu99999").
void bench_username(char* out, size_t size, int n);

// Hands bytes to conn's line cutter as if they had just been received at
// arrival_ns. Used by the reader, and by tests of the cutter.
void conn_feed(bench_conn* conn, delivery_stats* stats, const char* data, size_t len,
               int64_t arrival_ns);
