// The pseudo-terminal driver for client tests.
#include "pty_client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait without limit". Parts of a
// millisecond are cut off, so 0.9 ms left already counts as 0 and ends the callers' loops.
int remaining_ms(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// In the child: the terminal keeps "\n" as it is, so output compares exactly.
void keep_line_ends_raw(int terminal_fd) {
  struct termios settings;
  if (tcgetattr(terminal_fd, &settings) == 0) {
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    tcsetattr(terminal_fd, TCSANOW, &settings);
  }
}

}  // namespace

// The -1 that wait_exit returns for a client still running never matches, nor does a client ended
// by a signal.
bool exited_with(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

pty_client::~pty_client() {
  // Only a child not yet reaped is killed: once wait_exit has stored a status, the system may give
  // the same pid to another process.
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // On a terminal, input_ is the same descriptor as master_, so it must not be closed twice.
  if (input_ >= 0 && input_ != master_) close(input_);
  if (master_ >= 0) close(master_);
  if (errors_fd_ >= 0) close(errors_fd_);
}

// Pipes, window size and argv are prepared before the fork, so the child only has to rearrange
// descriptors and environment. True means that the fork worked; a chdir or exec that fails in the
// child shows up later as exit status 127.
bool pty_client::start(client_input_kind input, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  directory_.emplace("chat-client");
  if (directory_->path().empty()) return false;
  int error_pipe[2];
  int input_pipe[2] = {-1, -1};
  if (pipe(error_pipe) != 0) return false;
  if (input == INPUT_PIPE && pipe(input_pipe) != 0) return false;
  struct winsize size {};
  size.ws_col = screen_columns;
  size.ws_row = screen_rows;
  std::vector<const char*> argv = {CLIENT_BINARY};
  if (!timestamps_) argv.push_back("--no-timestamps");
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    keep_line_ends_raw(STDOUT_FILENO);
    dup2(error_pipe[1], STDERR_FILENO);
    if (input == INPUT_PIPE) dup2(input_pipe[0], STDIN_FILENO);
    // A copy of input_pipe[1] left open in the client would keep it from ever seeing the end of
    // its own input. The test against STDERR_FILENO skips the -1 entries of an unused input pipe
    // and spares the standard descriptors just set up.
    for (int fd : {error_pipe[0], error_pipe[1], input_pipe[0], input_pipe[1]}) {
      if (fd > STDERR_FILENO) close(fd);
    }
    if (chdir(directory_->path().c_str()) != 0) _exit(127);
    unsetenv("CHAT_HOST");
    unsetenv("CHAT_PORT");
    unsetenv("CHAT_TLS");
    unsetenv("NO_COLOR");
    setenv("TERM", "xterm", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("INPUTRC", "/dev/null", 1);
    // putenv keeps the pointer instead of copying, which is fine here because the strings last
    // until execv. Coming after the settings above, an entry such as "TERM=dumb" replaces xterm.
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    execv(CLIENT_BINARY, const_cast<char* const*>(argv.data()));
    // _exit, not exit: the forked copy of the test process must not run the test's exit handlers
    // or flush its buffered output a second time.
    _exit(127);
  }
  close(error_pipe[1]);
  errors_fd_ = error_pipe[0];
  fcntl(errors_fd_, F_SETFL, O_NONBLOCK);
  input_is_terminal_ = input == INPUT_TERMINAL;
  if (input == INPUT_PIPE) {
    close(input_pipe[0]);
    input_ = input_pipe[1];
  } else {
    input_ = master_;
  }
  return true;
}

// Does at most one read of up to 4096 bytes. True does not promise new output, since a time-out or
// an interrupted call returns it too; callers look at output_ and their own deadline.
bool pty_client::pump(int timeout_ms) {
  if (terminal_closed_) return false;
  struct pollfd ready = {master_, POLLIN, 0};
  int n = poll(&ready, 1, timeout_ms);
  if (n <= 0) return true;
  char buffer[4096];
  ssize_t got = read(master_, buffer, sizeof buffer);
  if (got > 0) {
    output_.append(buffer, static_cast<size_t>(got));
    return true;
  }
  if (got < 0 && errno == EINTR) return true;
  // EIO: every holder of the terminal's other side has gone.
  terminal_closed_ = true;
  return false;
}

// Each match uses up the output before its end, so finding a text twice takes two occurrences:
// with "ab ab" and the pattern "ab", mark_ goes from 0 to 2 and then to 5. A failure leaves mark_
// where it was. Searching output_ again from mark_ also finds a pattern split over two reads.
bool pty_client::read_until(const std::string& pattern, int timeout_ms) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t at = output_.find(pattern, mark_);
    if (at != std::string::npos) {
      mark_ = at + pattern.size();
      return true;
    }
    int left = remaining_ms(deadline);
    if (left == 0 || !pump(left)) {
      // One last look at what arrived with the final read.
      at = output_.find(pattern, mark_);
      if (at == std::string::npos) return false;
      mark_ = at + pattern.size();
      return true;
    }
  }
}

// A write may take only part of the bytes, so the loop goes on from done. After end_input has
// closed a pipe, input_ is -1 and this returns false.
bool pty_client::type(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void pty_client::end_input() {
  if (input_is_terminal_) {
    // The terminal cannot be closed instead, because the client's remaining output is still read
    // through the same descriptor.
    type("\x04");
  } else if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

int pty_client::wait_exit(int timeout_ms) {
  // A child can be reaped only once, so later calls get the stored status.
  if (status_ != -1) return status_;
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  // The terminal closes when the client ends; its last output comes first.
  while (!terminal_closed_ && remaining_ms(deadline) > 0) pump(remaining_ms(deadline));
  while (status_ == -1) {
    int status = 0;
    // WNOHANG keeps the deadline in force. The check for time left comes after this call, so the
    // client is looked for at least once even when reading its output took all the time.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (remaining_ms(deadline) == 0) break;
    // Its terminal is closed, so the process is already on its way out.
    struct pollfd none = {-1, 0, 0};
    // With no descriptors to watch, poll is just a 5 ms sleep between two looks.
    poll(&none, 0, 5);
  }
  // Standard error is gathered only here, after a time-out as well, so errors() stays empty until
  // wait_exit has been called.
  drain_errors();
  return status_;
}

void pty_client::drain_errors() {
  char buffer[4096];
  ssize_t got;
  // start() made the descriptor non-blocking, so the loop ends when the pipe is empty, even if
  // someone still holds its write end.
  while ((got = read(errors_fd_, buffer, sizeof buffer)) > 0) {
    errors_.append(buffer, static_cast<size_t>(got));
  }
}

bool pty_client::echo_is_on() const {
  struct termios settings;
  // A failed query also gives false, so false alone does not prove that the client turned echo
  // off.
  if (tcgetattr(master_, &settings) != 0) return false;
  return (settings.c_lflag & ECHO) != 0;
}

void pty_client::send_signal(int signal_number) const {
  // Before start() pid_ is -1, and kill with -1 would signal every process the test may signal.
  if (pid_ > 0) kill(pid_, signal_number);
}

bool pty_client::answer_dialogue(const std::string& choice, const std::string& name,
                                 const std::string& password) {
  // The chain stops at the first prompt that does not come, and nothing more is typed. Each
  // read_until has its own 5000 ms, so choice "2", with four prompts, can take nearly 20 s to
  // fail.
  bool answered = read_until(menu) && type(choice + "\n") && read_until(username_prompt) &&
                  type(name + "\n") && read_until(password_prompt) && type(password + "\n");
  if (answered && choice == "2") {
    answered = read_until(password_again_prompt) && type(password + "\n");
  }
  return answered;
}

void pty_client::resize(int columns, int rows) const {
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &size);
}

std::string screen_view::text() const {
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  return joined;
}

std::string screen_view::line_at_cursor() const {
  if (cursor_row < 0 || cursor_row >= static_cast<int>(lines.size())) return "";
  return lines[static_cast<size_t>(cursor_row)];
}

// Renders all output since the start anew on each call, through a file in the client's own working
// directory. If the script cannot be run or its first line cannot be parsed, the view has no
// lines.
screen_view pty_client::screen() const {
  screen_view view;
  std::string bytes_file = directory_->path() + "/terminal-output";
  FILE* saved = fopen(bytes_file.c_str(), "w");
  if (!saved) return view;
  fwrite(output_.data(), 1, output_.size(), saved);
  fclose(saved);
  std::string command = std::string(SCREEN_PYTHON) + " " + SCREEN_SCRIPT + " " +
                        std::to_string(screen_columns) + " " + std::to_string(screen_rows) +
                        " < " + bytes_file;
  FILE* rendered = popen(command.c_str(), "r");
  if (!rendered) return view;
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, rendered)) > 0) text.append(buffer, got);
  pclose(rendered);
  size_t first_end = text.find('\n');
  if (first_end == std::string::npos) return view;
  // The script's first line is the cursor's row and column. For "1 9\nhi\n[lobby]> \n", first_end
  // is 3, the lines start at 4, and line_at_cursor() gives lines[1], "[lobby]> ".
  if (sscanf(text.c_str(), "%d %d", &view.cursor_row, &view.cursor_column) != 2) return view;
  size_t at = first_end + 1;
  // The lines, then a line of one "\x1e", then their reverse-video masks.
  std::vector<std::string>* into = &view.lines;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line == "\x1e" && into == &view.lines) {
      into = &view.reverse;
    } else {
      into->push_back(line);
    }
    // Steps over the "\n", so a final one ends the loop without adding an empty line.
    at = end + 1;
  }
  return view;
}

bool pty_client::wait_rendered(int timeout_ms,
                               const std::function<bool(const screen_view&)>& matches) {
  auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  // No output has this size, so the first pass renders even when nothing has been printed yet.
  size_t rendered_size = static_cast<size_t>(-1);
  for (;;) {
    // Rendering starts another process, so it is done only when output has grown. This comes
    // before the deadline check, so whatever the last pump read is still looked at.
    if (output_.size() != rendered_size) {
      rendered_size = output_.size();
      if (matches(screen())) return true;
    }
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    // A little time to let a burst of output finish before the next rendering.
    if (!pump(left < 20 ? left : 20) && output_.size() == rendered_size) return false;
  }
}

// Unlike read_until, this ignores mark_: text already on the screen matches at once, and a later
// read_until can still find the same output.
bool pty_client::wait_screen(const std::string& pattern, int timeout_ms) {
  return wait_rendered(timeout_ms, [&](const screen_view& view) {
    last_screen_ = view.text();
    return last_screen_.find(pattern) != std::string::npos;
  });
}

bool pty_client::wait_cursor_line(const std::string& line, int column, int timeout_ms) {
  return wait_rendered(timeout_ms, [&](const screen_view& view) {
    last_screen_ = view.text() + "(cursor at line " + std::to_string(view.cursor_row) +
                   ", column " + std::to_string(view.cursor_column) + ")";
    // Columns count from 0, so right after "[lobby]> ", nine characters, the cursor is at 9.
    return view.line_at_cursor() == line && (column < 0 || view.cursor_column == column);
  });
}

std::string pty_client::terminal_settings() const {
  const char* name = ptsname(master_);
  if (!name) return "";
  std::string command = std::string("stty -a -F ") + name;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return "";
  std::string text;
  char buffer[1024];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, got);
  pclose(out);
  return text;
}
