// The interactive loop: polls the terminal, the connection and the signals in one thread.
#include "loop.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/signalfd.h>
#include <unistd.h>

#include "commands.h"
#include "dialogue/dialogue.h"
#include "net/receive.h"
#include "screen/display.h"
#include "screen/line_editor.h"
#include "screen/room_follow.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Signals that end the client.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int receives_per_wake = 64;  // then the terminal gets its turn

// Who and where, set once when the loop starts.
const client_options* options_in_use;  // the command line's choices
server_link* chat_link;                // the connection, owned by the caller, used only here
run_credentials* credentials;          // name and digest, for the reconnect

// The connection's state.
bool connected = true;             // false while the reconnect waits or tries
int reconnect_attempt = 0;         // attempts since the connection was lost
steady::time_point retry_at;       // when the next attempt is due

// What the screen shows.
bool editing = false;              // readline edits the input (standard input is a terminal)
int signal_fd = -1;                // the blocked signals, read in the poll
line_assembler incoming;           // the server's unfinished line
steady::time_point last_bytes;     // when the last bytes from the server came
int last_class = MESSAGE_PLAIN;    // class of the last line shown, for its continuation

// Piped standard input.
char piped_line[typed_line_max + 2];  // a line from a pipe, cut after typed_line_max + 1 bytes
size_t piped_used;                    // bytes kept of it
size_t piped_length;                  // bytes the whole line has
bool piped_ended = false;             // the pipe is at its end
steady::time_point piped_end;         // when it ended

[[noreturn]] void finish(int status) {
  editor_stop();
  fflush(stdout);
  chat_link->close();
  credentials->wipe();
  exit(status);
}

// Restores the terminal, then lets the signal end the program as it would have.
[[noreturn]] void finish_by_signal(int signal_number) {
  if (editing) fputs("\n", stdout);
  editor_stop();
  fflush(stdout);
  chat_link->close();
  credentials->wipe();
  signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  _exit(128 + signal_number);
}

// The sink for every line from the server.
void show_line(const received_line& line, void*) {
  editor_output_begin();
  line_look look;
  char stamp[16] = "";
  if (options_in_use->timestamps && !line.continues) format_stamp(stamp, sizeof stamp);
  look.stamp = stamp;
  if (line.continues) {
    look.class_value = last_class;
    look.continuation = true;
  } else {
    const std::string room_before = followed_room();
    line_verdict verdict = follow_server_line(line.text, credentials->name);
    look.class_value = verdict.class_value;
    look.reverse = verdict.reverse;
    if (verdict.bell) fputs("\a", stdout);
    if (editing && followed_room() != room_before) editor_set_room(followed_room().c_str());
  }
  last_class = print_server_line(line.text, line.length, look, stdout);
}

void notice(const char* colour, const std::string& text) {
  editor_output_begin();
  fputs(sgr(colour), stdout);
  fputs(text.c_str(), stdout);
  fputs(sgr("0"), stdout);
  fputs("\n", stdout);
  editor_output_end();
}

void schedule_retry(const char* why) {
  std::random_device seed;
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  double delay = reconnect_delay_s(reconnect_attempt++, jitter(seed));
  retry_at = steady::now() + milliseconds(static_cast<long>(delay * 1000));
  char text[160];
  snprintf(text, sizeof text, "%s; reconnecting in %.0f s (Ctrl-C to quit)", why, delay);
  notice("1;31", text);
}

void connection_lost() {
  assembler_flush_tail(&incoming, show_line, nullptr);
  incoming.used = 0;
  incoming.continues = incoming.tail_shown = 0;
  if (!options_in_use->reconnect) {
    editor_output_begin();
    fputs(sgr("1;31"), stdout);
    fputs("Disconnected from server.", stdout);
    fputs(sgr("0"), stdout);
    fputs("\n", stdout);
    finish(1);
  }
  chat_link->close();
  connected = false;
  editor_set_accepting(false);
  reconnect_attempt = 0;
  schedule_retry("Connection lost");
}

void receive_from_server() {
  char buffer[65536];
  for (int i = 0; i < receives_per_wake && connected; ++i) {
    ssize_t got = chat_link->receive(buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      connection_lost();
      break;
    }
    last_bytes = steady::now();
    assembler_take(&incoming, buffer, static_cast<size_t>(got), show_line, nullptr);
  }
  editor_output_end();
}

void take_typed_line(const char* line, size_t length) {
  if (handle_typed_line(*chat_link, line, length) == TYPED_QUIT) finish(0);
  if (length <= typed_line_max) follow_join_request(line, length);
}

void on_typed_line(const char* line, size_t length) {
  if (!line) {
    // Ctrl-D on an empty line: readline leaves the cursor behind the prompt.
    fputs("\n", stdout);
    finish(0);
  }
  take_typed_line(line, length);
}

// Standard input that is no terminal: plain lines, no editing and no prompt.
void read_piped_input() {
  char buffer[4096];
  ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return;
  if (got <= 0) {
    // A last line without its line end still counts.
    if (piped_length > 0) {
      piped_line[piped_used] = '\0';
      take_typed_line(piped_line, piped_length);
    }
    piped_ended = true;
    piped_end = steady::now();
    return;
  }
  for (ssize_t i = 0; i < got; ++i) {
    if (buffer[i] != '\n') {
      if (piped_used < sizeof piped_line - 1) piped_line[piped_used++] = buffer[i];
      ++piped_length;
      continue;
    }
    piped_line[piped_used] = '\0';
    size_t length = piped_length;
    piped_used = piped_length = 0;
    take_typed_line(piped_line, length);
  }
  fflush(stdout);
}

// Ctrl-Z: stops with the terminal as the shell expects it, and takes it
// back when the shell lets the client go on.
void stop_for_shell() {
  editor_suspend();
  sigset_t just_stop;
  sigemptyset(&just_stop);
  sigaddset(&just_stop, SIGTSTP);
  // Pending while blocked: the unblocking delivers it, and the default
  // action stops the process right there until SIGCONT.
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &just_stop, nullptr);
  sigprocmask(SIG_BLOCK, &just_stop, nullptr);
  editor_resume();
}

void handle_signal() {
  struct signalfd_siginfo info;
  if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
  int signal_number = static_cast<int>(info.ssi_signo);
  if (signal_number == SIGWINCH) {
    editor_resize();
    return;
  }
  if (signal_number == SIGTSTP) {
    stop_for_shell();
    return;
  }
  finish_by_signal(signal_number);
}

// A signal the caller ignores (a run under nohup) stays ignored.
void watch_unless_ignored(sigset_t* watched, int signal_number) {
  struct sigaction current;
  if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  sigaddset(watched, signal_number);
}

// The ending signals, SIGWINCH and (with the line editor) SIGTSTP are
// blocked and read from a descriptor, so that they are handled in the loop,
// where the terminal can be put back.
int watch_signals() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int signal_number : ending_signals) watch_unless_ignored(&watched, signal_number);
  if (editing) watch_unless_ignored(&watched, SIGTSTP);
  sigaddset(&watched, SIGWINCH);
  if (sigprocmask(SIG_BLOCK, &watched, nullptr) != 0) return -1;
  int fd = signalfd(-1, &watched, SFD_CLOEXEC);
  // Without the descriptor the signals keep their usual effect rather than
  // none at all.
  if (fd < 0) sigprocmask(SIG_UNBLOCK, &watched, nullptr);
  return fd;
}

int ms_until(steady::time_point when) {
  auto left = std::chrono::duration_cast<milliseconds>(when - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

int earlier(int a, int b) { return a < 0 ? b : (b < 0 ? a : (a < b ? a : b)); }

// Milliseconds until the loop has something due, or -1 for nothing.
int next_timeout_ms() {
  int timeout = -1;
  if (assembler_has_tail(&incoming)) timeout = ms_until(last_bytes + milliseconds(tail_wait_ms));
  if (!connected) timeout = earlier(timeout, ms_until(retry_at));
  if (piped_ended) timeout = earlier(timeout, 50);
  return timeout;
}

// The end of piped input: what is queued goes, replies get their time.
void leave_after_piped_end() {
  if (!piped_ended) return;
  auto now = steady::now();
  bool all_sent = !connected || !chat_link->has_output();
  auto quiet_since = last_bytes > piped_end ? last_bytes : piped_end;
  if (now - piped_end >= milliseconds(piped_end_wait_ms) ||
      (all_sent && now - quiet_since >= milliseconds(piped_quiet_ms))) {
    finish(0);
  }
}

// Serves the terminal and the signals while the reconnect waits for fd.
short serve_while_waiting(int fd, short events, int timeout_ms) {
  pollfd watched[3] = {{fd, events, 0}, {STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  if (!editing) watched[1].fd = -1;
  int ready = poll(watched, signal_fd >= 0 ? 3 : 2, timeout_ms);
  if (ready <= 0) return 0;
  if (signal_fd >= 0 && watched[2].revents) handle_signal();
  if (watched[1].revents) editor_read();
  return watched[0].revents;
}

void rejoin_room() {
  std::string line = rejoin_line();
  if (!line.empty()) chat_link->queue_line(line.data(), line.size());
}

void try_reconnect() {
  link_failure failure;
  std::string reason;
  if (!chat_link->open(target_of(*options_in_use), serve_while_waiting, &failure, reason)) {
    editor_output_begin();
    report_open_failure(*options_in_use, failure, reason);
    schedule_retry("Not connected");
    return;
  }
  std::string reply, early;
  reply_kind kind = exchange_handshake(*chat_link, false, *credentials, serve_while_waiting, reply, early);
  if (kind == reply_kind::line && reply_accepts_login(reply)) {
    connected = true;
    editor_set_accepting(true);
    // The new session starts in the lobby; the rejoin's reply moves the prompt.
    rejoin_room();
    follow_new_session();
    if (editing) editor_set_room(followed_room().c_str());
    notice("35", "Reconnected.");
    last_bytes = steady::now();
    assembler_take(&incoming, early.data(), early.size(), show_line, nullptr);
    editor_output_end();
    return;
  }
  chat_link->close();
  // A refused login (the password changed, the account went) or too many
  // sessions will not pass by waiting.
  if (kind == reply_kind::line && (reply_refuses_password(reply) || reply_is_session_limit(reply))) {
    editor_output_begin();
    print_colored_message(reply.c_str());
    notice("1;31", "Not reconnecting.");
    finish(1);
  }
  // A full server, or one that did not answer: later, perhaps.
  char why[160];
  make_printable(kind == reply_kind::line ? reply.c_str() : "No answer", why, sizeof why);
  schedule_retry(why);
}

void run_once() {
  pollfd watched[3] = {{-1, 0, 0}, {STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  if (connected) watched[0] = {chat_link->fd(), chat_link->poll_events(), 0};
  // Piped lines wait in the pipe while there is no connection to take them.
  if (!editing && (!connected || piped_ended)) watched[1].fd = -1;
  int ready = poll(watched, signal_fd >= 0 ? 3 : 2, next_timeout_ms());
  if (ready < 0 && errno != EINTR) finish(1);
  if (ready > 0 && signal_fd >= 0 && watched[2].revents) handle_signal();
  if (connected && ready > 0 && watched[0].revents) receive_from_server();
  // POLLNVAL: standard input was closed before the client started; the
  // read then fails, which ends the input.
  if (ready > 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
    if (editing) {
      editor_read();
    } else {
      read_piped_input();
    }
  }
  if (connected && !chat_link->flush()) connection_lost();
  if (assembler_has_tail(&incoming) && ms_until(last_bytes + milliseconds(tail_wait_ms)) == 0) {
    assembler_flush_tail(&incoming, show_line, nullptr);
    editor_output_end();
  }
  if (!connected && ms_until(retry_at) == 0) try_reconnect();
  leave_after_piped_end();
}

}  // namespace

double reconnect_delay_s(int attempt, double jitter) {
  double base = attempt >= 5 ? reconnect_wait_max_s : std::pow(2.0, attempt);
  if (base > reconnect_wait_max_s) base = reconnect_wait_max_s;
  return base * jitter;
}

void run_interactive_loop(const client_options& options, server_link& link, run_credentials& who,
                          const std::string& early) {
  options_in_use = &options;
  chat_link = &link;
  credentials = &who;
  editing = isatty(STDIN_FILENO);
  signal_fd = watch_signals();
  if (editing) editor_start(followed_room().c_str(), on_typed_line);
  last_bytes = steady::now();
  if (!early.empty()) {
    assembler_take(&incoming, early.data(), early.size(), show_line, nullptr);
    editor_output_end();
  }
  for (;;) run_once();
}
