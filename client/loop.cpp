// The interactive loop: polls the terminal, the connection and the signals in one thread.
#include "loop.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands.h"
#include "display.h"
#include "line_editor.h"
#include "receive.h"

char current_room[32] = "lobby";  // the room the prompt names, from the server's join reply

namespace {

using steady = std::chrono::steady_clock;

const char joined_prefix[] = "You joined room: ";
const char room_list_header[] = "Available Rooms:";
// Signals that end the client.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int chat_socket = -1;            // the connection, owned here once the loop runs
int editing = 0;                 // 1 when readline edits the input (standard input is a terminal)
int signal_fd = -1;              // the blocked signals, read in the poll
line_assembler incoming;         // the server's unfinished line
steady::time_point last_bytes;   // when the last bytes from the server came
int last_class = MESSAGE_PLAIN;  // class of the last line shown, for its continuation
int in_room_list = 0;            // 1 while the lines of a room list come
char piped_line[typed_line_max + 2];  // a line from a pipe, cut after typed_line_max + 1 bytes
size_t piped_used;               // bytes kept of it
size_t piped_length;             // bytes the whole line has

[[noreturn]] void finish(int status) {
  editor_stop();
  fflush(stdout);
  close(chat_socket);
  exit(status);
}

// Restores the terminal, then lets the signal end the program as it would have.
[[noreturn]] void finish_by_signal(int signal_number) {
  if (editing) fputs("\n", stdout);
  editor_stop();
  fflush(stdout);
  close(chat_socket);
  signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  _exit(128 + signal_number);
}

int begins_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

int is_room_list_item(const char* text) { return text[0] == '-' || begins_with(text, "... and "); }

void follow_join_reply(const char* text) {
  if (!begins_with(text, joined_prefix)) return;
  snprintf(current_room, sizeof current_room, "%s", text + strlen(joined_prefix));
  if (editing) editor_set_room(current_room);
}

// The sink for every line from the server.
void show_line(const received_line& line, void*) {
  editor_output_begin();
  int class_value = 0;
  if (line.continues) {
    class_value = last_class;
  } else if (in_room_list && is_room_list_item(line.text)) {
    // The lines of one room list keep the list's class.
    class_value = MESSAGE_SYSTEM;
  }
  last_class = print_server_line(line.text, line.length, class_value, stdout);
  if (!line.continues) {
    in_room_list = begins_with(line.text, room_list_header) ||
                   (in_room_list && is_room_list_item(line.text));
    follow_join_reply(line.text);
  }
}

[[noreturn]] void end_of_connection() {
  assembler_flush_tail(&incoming, show_line, nullptr);
  editor_output_begin();
  fputs("\033[1;31mDisconnected from server.\033[0m\n", stdout);
  finish(1);
}

void receive_from_server() {
  char buffer[65536];
  ssize_t got = recv(chat_socket, buffer, sizeof buffer, 0);
  if (got < 0 && errno == EINTR) return;
  if (got <= 0) end_of_connection();
  last_bytes = steady::now();
  assembler_take(&incoming, buffer, static_cast<size_t>(got), show_line, nullptr);
  editor_output_end();
}

void on_typed_line(const char* line, size_t length) {
  if (!line) {
    // Ctrl-D on an empty line: readline leaves the cursor behind the prompt.
    fputs("\n", stdout);
    finish(0);
  }
  if (handle_typed_line(chat_socket, line, length) == TYPED_QUIT) finish(0);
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
      if (handle_typed_line(chat_socket, piped_line, piped_length) == TYPED_QUIT) finish(0);
    }
    finish(0);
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
    if (handle_typed_line(chat_socket, piped_line, length) == TYPED_QUIT) finish(0);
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

// Milliseconds until an unfinished line is due to be shown, or -1 for none.
int tail_timeout_ms() {
  if (!assembler_has_tail(&incoming)) return -1;
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - last_bytes);
  long left = tail_wait_ms - waited.count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void run_interactive_loop(int sock, const char* early, size_t early_length) {
  chat_socket = sock;
  editing = isatty(STDIN_FILENO);
  signal_fd = watch_signals();
  if (editing) editor_start(current_room, on_typed_line);
  last_bytes = steady::now();
  if (early_length > 0) {
    assembler_take(&incoming, early, early_length, show_line, nullptr);
    editor_output_end();
  }
  for (;;) {
    struct pollfd watched[3] = {
        {chat_socket, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    int timeout = tail_timeout_ms();
    int ready = poll(watched, signal_fd >= 0 ? 3 : 2, timeout);
    if (ready < 0 && errno != EINTR) finish(1);
    if (ready == 0 && assembler_has_tail(&incoming)) {
      assembler_flush_tail(&incoming, show_line, nullptr);
      editor_output_end();
      continue;
    }
    if (ready <= 0) continue;
    if (signal_fd >= 0 && watched[2].revents) handle_signal();
    if (watched[0].revents) receive_from_server();
    // POLLNVAL: standard input was closed before the client started; the
    // read then fails, which ends the input.
    if (watched[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      if (editing) {
        editor_read();
      } else {
        read_piped_input();
      }
    }
  }
}
