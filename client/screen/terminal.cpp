// Owns the terminal's echo setting while the password is typed.
#include "screen/terminal.h"

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

// The signals that would otherwise end the program with the echo still off.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];

struct termios saved_terminal;  // the settings to put back; written before any handler exists
struct sigaction saved_actions[ending_signal_count];  // dispositions before the hidden read
int guarded[ending_signal_count];  // 1 where a guard replaced the saved disposition

void restore_echo_and_reraise(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  // With the earlier (default) action back, the signal, blocked while this
  // runs, is delivered again as soon as it returns and ends the program as
  // it would have.
  for (int i = 0; i < ending_signal_count; ++i) {
    if (ending_signals[i] == signal_number) sigaction(signal_number, &saved_actions[i], nullptr);
  }
  raise(signal_number);
}

void install_echo_guards() {
  struct sigaction action {};
  action.sa_handler = restore_echo_and_reraise;
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  for (int signal_number : ending_signals) sigaddset(&action.sa_mask, signal_number);
  for (int i = 0; i < ending_signal_count; ++i) {
    guarded[i] = 0;
    if (sigaction(ending_signals[i], nullptr, &saved_actions[i]) != 0) continue;
    // A signal the caller ignores (a run under nohup) stays ignored.
    if (saved_actions[i].sa_handler == SIG_IGN) continue;
    guarded[i] = sigaction(ending_signals[i], &action, nullptr) == 0;
  }
}

void remove_echo_guards() {
  for (int i = 0; i < ending_signal_count; ++i) {
    if (guarded[i]) sigaction(ending_signals[i], &saved_actions[i], nullptr);
  }
}

// Returns 1 when the echo was switched off (and must be switched on again).
int echo_off() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return 0;
  // The guards go in first: a signal between the two calls finds the
  // settings already saved and restores them unchanged.
  install_echo_guards();
  struct termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW, not TCSAFLUSH: answers typed ahead must not be thrown away.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    remove_echo_guards();
    return 0;
  }
  return 1;
}

void echo_on() {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  remove_echo_guards();
}

}  // namespace

int read_answer_line(FILE* in, char* buf, size_t size, size_t* line_length) {
  size_t used = 0;
  size_t length = 0;
  int got_any = 0;
  int c;
  // Byte by byte rather than fgets: a NUL typed into the line must not hide
  // where the line ends.
  while ((c = getc(in)) != EOF) {
    got_any = 1;
    if (c == '\n') break;
    ++length;
    if (used + 1 < size) buf[used++] = static_cast<char>(c);
  }
  buf[used] = '\0';
  if (line_length) *line_length = length;
  return got_any;
}

int read_hidden_line(const char* prompt, char* buf, size_t size, size_t* line_length) {
  // Echo goes off before the prompt shows, so nothing typed after the prompt
  // appears is ever echoed.
  int hidden = echo_off();
  fputs(prompt, stdout);
  fflush(stdout);
  int result = read_answer_line(stdin, buf, size, line_length);
  if (hidden) {
    echo_on();
    fputs("\n", stdout);
    fflush(stdout);
  }
  return result;
}
