// Runs the real client under a pseudo-terminal and waits, always bounded, for its output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "scratch_dir.h"

// The client's dialogue prompts, byte for byte.
inline const std::string menu = "\033[35m1. Login\n2. Register\nChoice: \033[0m";
inline const std::string username_prompt = "\033[35mUsername: \033[0m";
inline const std::string password_prompt = "\033[35mPassword: \033[0m";
inline const std::string password_again_prompt = "\033[35mPassword again: \033[0m";

// How the client's standard input is connected.
enum client_input_kind {
  INPUT_TERMINAL,  // the pseudo-terminal, as a person would type
  INPUT_PIPE,      // a pipe: byte-exact input, end of input by closing it
};

// The terminal's size: tall enough that a test's whole run stays on the screen.
constexpr int screen_columns = 80;
constexpr int screen_rows = 60;

// What the user sees: the terminal's lines (scroll-back first) as text, as a
// terminal emulator renders the client's output, and where the cursor is.
struct screen_view {
  std::vector<std::string> lines;
  int cursor_row = -1;  // index into lines (may be one past the last one)
  int cursor_column = -1;
  // Per line, one character per cell of it: 'R' for reverse video, '.' else.
  std::vector<std::string> reverse;
  std::string text() const;           // the lines joined with "\n"
  std::string line_at_cursor() const;  // the line the cursor is on, or ""
};

// One client process. Standard output is the pseudo-terminal (with "\n" left
// untranslated, so texts compare byte for byte); standard error is a pipe.
// The terminal is screen_columns by screen_rows, TERM is xterm, the locale
// C.UTF-8, and no readline start-up file is read.
class pty_client {
 public:
  pty_client() = default;
  pty_client(const pty_client&) = delete;
  pty_client& operator=(const pty_client&) = delete;
  ~pty_client();

  // Starts CLIENT_BINARY with args in an empty temporary directory, with
  // CHAT_HOST, CHAT_PORT, CHAT_TLS and NO_COLOR removed from its environment
  // and then the "NAME=value" entries of env added. "--no-timestamps" comes
  // first unless keep_timestamps() was called. Returns false on failure.
  bool start(client_input_kind input, const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {});

  // Waits up to timeout_ms for pattern to appear after the last match; on
  // success moves the match point past it. On failure the test sees the
  // output so far in the failure message.
  bool read_until(const std::string& pattern, int timeout_ms = 5000);

  // Writes bytes to the client's standard input.
  bool type(const std::string& bytes);

  // Server lines keep their "HH:MM " in front (call before start).
  void keep_timestamps() { timestamps_ = true; }

  // Answers the menu, user-name and password prompts, each once it has
  // appeared (choice "2": the password twice). Returns false when a prompt
  // did not appear in time.
  bool answer_dialogue(const std::string& choice, const std::string& name,
                       const std::string& password);

  // Ends the input: ^D at the start of a line on a terminal, closing the pipe otherwise.
  void end_input();

  // Waits up to timeout_ms for the client to end, reading all it still
  // prints. Returns the wait status, or -1 when it did not end in time.
  int wait_exit(int timeout_ms = 5000);

  // True while the terminal's echo is on (the client's current setting).
  bool echo_is_on() const;

  // The screen as the output so far renders it.
  screen_view screen() const;

  // Waits up to timeout_ms until the screen shows pattern anywhere. On
  // failure the test sees the screen in the failure message (screen_dump()).
  bool wait_screen(const std::string& pattern, int timeout_ms = 5000);

  // Waits up to timeout_ms until the line under the cursor is exactly
  // line and the cursor is at column (-1: anywhere on it).
  bool wait_cursor_line(const std::string& line, int column = -1, int timeout_ms = 5000);

  // The last screen rendered by a wait, for failure messages.
  std::string screen_dump() const { return "screen:\n" + last_screen_ + "\n"; }

  // The terminal settings as "stty -a" prints them now.
  std::string terminal_settings() const;

  void send_signal(int signal_number) const;

  // Gives the terminal a new size, which sends the client SIGWINCH. The
  // screen is still rendered at screen_columns.
  void resize(int columns, int rows) const;

  pid_t pid() const { return pid_; }

  const std::string& output() const { return output_; }
  // What followed the last match point: handy in failure messages.
  std::string unmatched() const { return output_.substr(mark_); }
  const std::string& errors() const { return errors_; }

 private:
  // Reads what is available within timeout_ms; false once the client has
  // closed its terminal.
  bool pump(int timeout_ms);
  void drain_errors();
  // Renders the screen each time more output has come, until matches says
  // yes (true) or timeout_ms pass (false); matches also sets last_screen_.
  bool wait_rendered(int timeout_ms, const std::function<bool(const screen_view&)>& matches);

  pid_t pid_ = -1;
  int master_ = -1;
  int input_ = -1;  // master_ or the pipe's write end
  int errors_fd_ = -1;
  bool input_is_terminal_ = true;
  bool timestamps_ = false;
  bool terminal_closed_ = false;
  int status_ = -1;
  size_t mark_ = 0;
  std::string output_;
  std::string errors_;
  std::string last_screen_;
  std::optional<ScratchDir> directory_;  // made by start()
};

// True when status says the process exited normally with code.
bool exited_with(int status, int code);
