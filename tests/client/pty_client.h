// Runs the real client under a pseudo-terminal and waits, always bounded, for its output.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include "scratch_dir.h"

// The client's dialogue prompts, byte for byte.
inline const std::string menu = "\033[35m1. Login\n2. Register\nChoice: \033[0m";
inline const std::string username_prompt = "\033[35mUsername: \033[0m";
inline const std::string password_prompt = "\033[35mPassword: \033[0m";

// How the client's standard input is connected.
enum client_input_kind {
  INPUT_TERMINAL,  // the pseudo-terminal, as a person would type
  INPUT_PIPE,      // a pipe: byte-exact input, end of input by closing it
};

// One client process. Standard output is the pseudo-terminal (with "\n" left
// untranslated, so texts compare byte for byte); standard error is a pipe.
class pty_client {
 public:
  pty_client() = default;
  pty_client(const pty_client&) = delete;
  pty_client& operator=(const pty_client&) = delete;
  ~pty_client();

  // Starts CLIENT_BINARY in an empty temporary directory. Returns false on failure.
  bool start(client_input_kind input);

  // Waits up to timeout_ms for pattern to appear after the last match; on
  // success moves the match point past it. On failure the test sees the
  // output so far in the failure message.
  bool read_until(const std::string& pattern, int timeout_ms = 5000);

  // Writes bytes to the client's standard input.
  bool type(const std::string& bytes);

  // Answers the menu, user-name and password prompts, each once it has
  // appeared. Returns false when a prompt did not appear in time.
  bool answer_dialogue(const std::string& choice, const std::string& name,
                       const std::string& password);

  // Ends the input: ^D at the start of a line on a terminal, closing the pipe otherwise.
  void end_input();

  // Waits up to timeout_ms for the client to end, reading all it still
  // prints. Returns the wait status, or -1 when it did not end in time.
  int wait_exit(int timeout_ms = 5000);

  // True while the terminal's echo is on (the client's current setting).
  bool echo_is_on() const;

  void send_signal(int signal_number) const;

  const std::string& output() const { return output_; }
  // What followed the last match point: handy in failure messages.
  std::string unmatched() const { return output_.substr(mark_); }
  const std::string& errors() const { return errors_; }

 private:
  // Reads what is available within timeout_ms; false once the client has
  // closed its terminal.
  bool pump(int timeout_ms);
  void drain_errors();

  pid_t pid_ = -1;
  int master_ = -1;
  int input_ = -1;  // master_ or the pipe's write end
  int errors_fd_ = -1;
  bool input_is_terminal_ = true;
  bool terminal_closed_ = false;
  int status_ = -1;
  size_t mark_ = 0;
  std::string output_;
  std::string errors_;
  std::optional<ScratchDir> directory_;  // made by start()
};

// True when status says the process exited normally with code.
bool exited_with(int status, int code);
