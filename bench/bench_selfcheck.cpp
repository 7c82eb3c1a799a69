// chat_bench --self-check: proves the line cutter, the chat-text format and the
// floors on this machine before their figures are trusted.
#include "bench_selfcheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_clock.h"
#include "bench_floors.h"
#include "bench_net.h"
#include "bench_reader.h"
#include "bench_server.h"

namespace {

int failures = 0;  // checks that failed so far

void check(int ok, const char* what, const std::string& input) {
  if (ok) return;
  failures++;
  fprintf(stderr, "self-check FAILED: %s (input: %s)\n", what, input.c_str());
}

std::string chat_line(int sender, int seq, size_t length) {
  char name[16], text[1100], line[1200];
  bench_username(name, sizeof name, sender);
  format_chat_text(text, sizeof text, sender, seq, 1234567, length);
  format_chat_line(line, sizeof line, name, text);
  return line;
}

// What the server sends a new user, then two deliveries, a room list and a
// rate-limit notice. A server that ends no texts glues the greeting to the
// line after it and sends a chat text's own line end back inside the chat
// line; one that ends every text gives the greeting a line of its own.
std::string sample_stream(int ends_texts) {
  const std::string greeting = "Welcome, bu001! You are in room lobby";
  const std::string text_end = ends_texts ? "" : "\n";
  return std::string("Authentication successful\n") + greeting + (ends_texts ? "\n" : "") +
         "[lobby] bu002: bu002 joined the chat\n" + chat_line(3, 0, MARKER_TEXT_LEN) + text_end +
         chat_line(4, 0, 1000) + text_end + "Available Rooms:\n" + "- lobby (Members: 499)\n" +
         "Rate limit exceeded. Please wait.\n";
}

struct cut_result {
  int reply, greeted, ends_texts, presence, members, replies, limited;
  int64_t deliveries, anomalies;
};

cut_result cut(const std::string& stream, size_t piece) {
  auto conn = std::make_unique<bench_conn>();
  conn_reset(conn.get(), -1, 1);
  delivery_stats stats;
  stats_reset(&stats, BENCH_USERS, BENCH_USERS, 0, 0);
  stats.self_check = 1;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t len = stream.size() - at < piece ? stream.size() - at : piece;
    conn_feed(conn.get(), &stats, stream.data() + at, len, 1);
  }
  return cut_result{conn->reply,          conn->greeted,      conn->ends_texts,
                    conn->presence_lines, conn->room_members, conn->room_replies,
                    conn->rate_limited,   stats.deliveries,   stats.anomalies};
}

// The cutter must find the same texts however the reads fall.
void check_line_cutter() {
  for (int ends_texts = 0; ends_texts <= 1; ends_texts++) {
    const std::string stream = sample_stream(ends_texts);
    for (size_t piece = 1; piece <= stream.size(); piece++) {
      const cut_result r = cut(stream, piece);
      const int ok = r.reply == REPLY_AUTH_OK && r.greeted && r.ends_texts == ends_texts &&
                     r.presence == 1 && r.members == 499 && r.replies == 1 && r.limited == 1 &&
                     r.deliveries == 2 && r.anomalies == 0;
      check(ok, ends_texts ? "stream of ended texts cut into equal pieces"
                           : "stream of unended texts cut into equal pieces",
            "piece size " + std::to_string(piece));
    }
  }
  struct bad_case {
    const char* what;
    std::string stream;
  } bad[] = {
      {"a repeated line", chat_line(3, 0, MARKER_TEXT_LEN) + chat_line(3, 0, MARKER_TEXT_LEN)},
      {"an older line after a newer one",
       chat_line(3, 1, MARKER_TEXT_LEN) + chat_line(3, 0, MARKER_TEXT_LEN)},
      {"the recipient's own line", chat_line(1, 0, MARKER_TEXT_LEN)},
  };
  for (const bad_case& c : bad) {
    check(cut(c.stream, c.stream.size()).anomalies == 1, c.what, c.stream);
  }
}

// What the crowd's runs add to the cutter: a skimmed stream leaves it at the
// start of a line, a room list fills a census, and sender numbers beyond the
// slots are mapped to them.
void check_crowd_cutting() {
  auto conn = std::make_unique<bench_conn>();
  conn_reset(conn.get(), -1, 7);
  delivery_stats stats;
  stats_reset(&stats, 1, 8, 0, 0);
  stats.slot_of_sender.assign(12346, -1);
  stats.slot_of_sender[12345] = 0;
  const std::string line = chat_line(12345, 0, MARKER_TEXT_LEN);
  const std::string skimmed = "[r00] bu00001: bu00001 joined the room\n" + line.substr(0, 20);
  conn->skim = 1;
  conn_feed(conn.get(), &stats, skimmed.data(), skimmed.size(), 1);
  conn->skim = 0;
  const std::string rest = line.substr(20) + chat_line(999, 0, MARKER_TEXT_LEN) +
                           "Available Rooms:\n- lobby (Members: 3)\n- r00 (Members: 500)\n";
  room_census census;
  conn->census = &census;
  conn_feed(conn.get(), &stats, rest.data(), rest.size(), 2);
  const int resumed = stats.deliveries == 1 && stats.anomalies == 1 &&
                      conn->skimmed_bytes == static_cast<int64_t>(skimmed.size());
  check(resumed, "a skimmed stream resumes at a line start; an unmapped sender is an anomaly",
        std::to_string(stats.deliveries) + " deliveries");
  check(census.replies == 1 && census.members.size() == 2 && census.members["r00"] == 500,
        "a room list fills the census", std::to_string(census.members.size()) + " rooms");
}

void check_formats() {
  const size_t lengths[] = {MARKER_TEXT_LEN, MARKER_TEXT_LEN + 1, 100, 1000};
  for (size_t length : lengths) {
    char text[1100];
    const size_t got = format_chat_text(text, sizeof text, 499, 59, now_ns(), length);
    check(got == length && strlen(text) == length, "chat text length",
          "length " + std::to_string(length));
  }
  const std::string longest = chat_line(499, 59, 1000);
  check(longest.size() < 1023 && longest.back() == '\n', "a 1000-character text fits a chat line",
        longest.substr(0, 40));
}

// One floor case: lines lines, at most batch per write, on a schedule of
// interval_ns from first_ns (0: back to back). writes is how many writes it
// must take, or -1 for fewer than one per line (the schedule outruns the
// sends, so lines that fall due meanwhile go out together).
struct floor_case {
  const char* what;
  int lines;
  int batch;
  int64_t lead_ns;  // from now to the first line; 0 sends back to back
  int64_t interval_ns;
  int writes;
};

void check_floor(const floor_case& c) {
  bench_reader reader;
  auto pairs = std::make_unique<floor_pairs>();
  if (!reader_open(&reader) || !floor_open(pairs.get(), &reader)) {
    check(0, "loopback pairs can be made", c.what);
    reader_close(&reader);
    return;
  }
  delivery_stats stats;
  stats_reset(&stats, BENCH_USERS, BENCH_PEERS, 1, 0);
  reader.stats = &stats;
  floor_plan plan;
  plan.pairs = pairs.get();
  plan.lines = c.lines;
  plan.batch = c.batch;
  plan.first_ns = c.lead_ns ? now_ns() + c.lead_ns : 0;
  plan.interval_ns = c.interval_ns;
  plan.text_length = MARKER_TEXT_LEN;
  std::thread sender(floor_send, &plan);
  const int64_t expected = static_cast<int64_t>(plan.lines) * BENCH_PEERS;
  const int64_t deadline = now_ns() + 10 * NS_PER_S;
  while (stats.deliveries < expected && now_ns() < deadline) reader_poll(&reader, 20);
  floor_abort(pairs.get(), &reader);
  sender.join();
  floor_close(pairs.get(), &reader);
  reader_close(&reader);
  int64_t negative = 0;
  for (int64_t latency : stats.latencies_ns) negative += latency < 0;
  check(stats.deliveries == expected && stats.anomalies == 0 && !plan.failed && negative == 0,
        "every floor line reaches every recipient once, in order", c.what);
  const int writes = plan.writes;
  check(c.writes >= 0 ? writes == c.writes : writes < c.lines,
        "the floor writes as many lines at once as it should",
        std::string(c.what) + ": " + std::to_string(writes) + " writes");
}

void check_floors() {
  const floor_case cases[] = {
      {"one line per send, back to back", 20, 1, 0, 0, 20},
      {"one line per send, 1 ms apart", 20, 1, 10 * NS_PER_MS, NS_PER_MS, 20},
      {"80 lines per write, back to back", 200, FLOOR_BATCH_LINES, 0, 0, 3},
      {"lines due faster than they can be sent", 200, FLOOR_BATCH_LINES, 10 * NS_PER_MS,
       10000, -1},
  };
  for (const floor_case& c : cases) check_floor(c);
}

// The server's side of the TLS check: accepts, sends lines in records of
// one line each, then reads one line back into echoed.
void tls_peer(SSL_CTX* ctx, int fd, int lines, std::string* echoed, std::atomic<int>* done) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const std::string hello = "Authentication successful\n";
    SSL_write(ssl, hello.data(), static_cast<int>(hello.size()));
    for (int i = 0; i < lines; i++) {
      const std::string line = chat_line(2 + i % 400, i / 400, 100);
      SSL_write(ssl, line.data(), static_cast<int>(line.size()));
    }
    char buffer[256];
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got > 0) echoed->assign(buffer, static_cast<size_t>(got));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  *done = 1;
}

// The reader over TLS: every line of many small records arrives, although a
// session holds decrypted bytes that epoll cannot see, and a send goes out.
void check_tls() {
  std::error_code ignored;
  std::string dir_name =
      std::filesystem::temp_directory_path(ignored).string() + "/chat-bench-check-XXXXXX";
  char* dir = dir_name.data();
  char error[256];
  const int lines = 2000;  // about 250 KiB: many reads of the reader's buffer
  if (!mkdtemp(dir) || !make_certificate(dir, error, sizeof error)) {
    check(0, "a certificate can be made", dir);
    return;
  }
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  tls_client client;
  int send_end = -1, recv_end = -1;
  const int ready =
      server_ctx &&
      SSL_CTX_use_certificate_file(server_ctx, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_use_PrivateKey_file(server_ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
      tls_client_open(&client) && make_loopback_pairs(1, &send_end, &recv_end);
  std::filesystem::remove_all(dir);
  if (!ready) {
    check(0, "a TLS server and client context can be made", dir);
    SSL_CTX_free(server_ctx);
    return;
  }
  std::string echoed;
  std::atomic<int> peer_done{0};
  std::thread peer(tls_peer, server_ctx, send_end, lines, &echoed, &peer_done);
  bench_reader reader;
  auto conn = std::make_unique<bench_conn>();
  conn_reset(conn.get(), recv_end, 1);
  delivery_stats stats;
  stats_reset(&stats, BENCH_USERS, BENCH_USERS, 0, 0);
  reader.stats = &stats;
  const int shook = reader_open(&reader) && tls_attach(conn.get(), &client) &&
                    tls_handshake(conn.get(), 5000) && reader_watch(&reader, conn.get());
  const int64_t deadline = now_ns() + 10 * NS_PER_S;
  while (shook && stats.deliveries < lines && now_ns() < deadline) reader_poll(&reader, 20);
  const int sent = shook && conn_send(conn.get(), "/rooms\n", 7);
  // Whatever went wrong, the peer is not left waiting: what it still sends
  // is read for a while, then the connection is reset.
  const int64_t wait_until = now_ns() + 5 * NS_PER_S;
  while (shook && sent && !peer_done && now_ns() < wait_until) reader_poll(&reader, 20);
  if (!peer_done) {
    struct linger reset = {1, 0};
    setsockopt(recv_end, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    reader_unwatch(&reader, conn.get());
    conn_close(conn.get());
  }
  peer.join();
  check(shook && conn->reply == REPLY_AUTH_OK && stats.deliveries == lines && stats.anomalies == 0,
        "every line over TLS reaches the reader", std::to_string(stats.deliveries) + " lines");
  check(echoed == "/rooms\n", "a send over TLS arrives whole", echoed);
  reader_unwatch(&reader, conn.get());
  conn_close(conn.get());
  reader_close(&reader);
  close(send_end);
  SSL_CTX_free(server_ctx);
}

}  // namespace

int run_self_check() {
  check_line_cutter();
  check_crowd_cutting();
  check_formats();
  check_floors();
  check_tls();
  check(crypt_rate(NS_PER_S / 10) > 0, "SHA-512 crypt works with a \"$6$\" setting", "");
  fprintf(stderr, "self-check: %s\n", failures ? "FAILED" : "all checks passed");
  return failures ? 1 : 0;
}
