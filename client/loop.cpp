// The interactive loop on the main thread and the receiver thread that shows server texts.
#include "loop.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"
#include "display.h"

char current_room[32];   // room name the prompt shows; empty means "lobby"
std::mutex room_mutex;    // guards current_room and every drawing of the prompt
std::mutex socket_mutex;  // held around each send with its notice and failure text

namespace {

constexpr size_t input_line_size = 1024;
const char join_command[] = "/join ";
constexpr size_t join_command_len = sizeof join_command - 1;

std::atomic<int> leaving{0};  // set once the user has ended the loop

const char help_text[] =
    "\033[35m=== Available Commands ===\n"
    "  /rooms           - List all available chat rooms\n"
    "  /join <room>     - Join or create a chat room\n"
    "  /help            - Show this help message\n"
    "  /quit            - Exit the chat\n"
    "\n"
    "Tips:\n"
    "- Messages will be sent to your current room\n"
    "- Your current room is shown in the prompt [room]>\n"
    "- Use /join to switch between rooms\n"
    "- Private messages don't work yet\n"
    "\033[0m";

// The receiver may still be running: flush what is printed and leave at once,
// without running exit handlers underneath it.
[[noreturn]] void end_program(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// The prompt with the room name; the caller holds room_mutex.
void draw_prompt_locked() {
  // The name comes from what the user typed: shown safe like any other text.
  char safe_room[2 * sizeof current_room];
  make_printable(current_room[0] ? current_room : "lobby", safe_room, sizeof safe_room);
  printf("\033[2K\r\033[36m[%s]> \033[0m", safe_room);
  fflush(stdout);
}

void set_current_room(const char* name) {
  // Longer names are cut to the 31 characters the field holds.
  size_t len = strnlen(name, sizeof current_room - 1);
  std::lock_guard<std::mutex> guard(room_mutex);
  memcpy(current_room, name, len);
  current_room[len] = '\0';
}

void send_line(const char* line) {
  std::lock_guard<std::mutex> guard(socket_mutex);
  if (line[0] == '/') {
    char safe_line[printable_text_size];
    make_printable(line, safe_line, sizeof safe_line);
    printf("\033[33mExecuting command: %s\033[0m\n", safe_line);
  }
  if (send(client_socket, line, strlen(line), MSG_NOSIGNAL) <= 0) {
    fputs("\033[1;31mFailed to send message\033[0m\n", stdout);
  }
}

}  // namespace

void show_prompt() {
  std::lock_guard<std::mutex> guard(room_mutex);
  draw_prompt_locked();
}

void print_help() { fputs(help_text, stdout); }

void clear_input_line() { fputs("\033[2K\r", stdout); }

void* receive_messages(void*) {
  char text[display_text_size];
  for (;;) {
    ssize_t received = recv(client_socket, text, sizeof text - 1, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      // Our own shutdown at "/quit" is no disconnect to report.
      if (leaving.load()) return nullptr;
      fputs("\033[2K\r\033[1;31mDisconnected from server.\033[0m\n", stdout);
      show_prompt();
      return nullptr;
    }
    text[received] = '\0';
    strip_line_ends(text);
    clear_input_line();
    print_colored_message(text);
    show_prompt();
  }
}

void run_interactive_loop() {
  pthread_t receiver;
  int started = pthread_create(&receiver, nullptr, receive_messages, nullptr);
  if (started != 0) {
    fprintf(stderr, "\033[31mError: %s (%s)\033[0m\n", "Failed to start receiver thread",
            strerror(started));
    close(client_socket);
    end_program(1);
  }
  char line[input_line_size];
  for (;;) {
    show_prompt();
    // A longer line comes in pieces of 1023 characters, each a line of its own.
    if (!fgets(line, sizeof line, stdin)) break;
    line[strcspn(line, "\n")] = '\0';
    if (strcmp(line, "/help") == 0) {
      print_help();
      continue;
    }
    if (strcmp(line, "/quit") == 0) break;
    // The prompt follows the join at once, whatever the server answers.
    if (strncmp(line, join_command, join_command_len) == 0) set_current_room(line + join_command_len);
    if (line[0] == '\0') continue;
    send_line(line);
  }
  // The receiver may sit in recv on this socket: closing it under that call
  // would let a reused descriptor be read. The shutdown wakes it, and only
  // once it has left is the socket closed.
  leaving.store(1);
  shutdown(client_socket, SHUT_RDWR);
  pthread_join(receiver, nullptr);
  close(client_socket);
  end_program(0);
}
