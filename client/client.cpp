// The client's start: options, the login dialogue, the connection and the one handshake exchange.
#include "client.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "commands.h"
#include "connection.h"
#include "credentials.h"
#include "display.h"
#include "loop.h"
#include "options.h"
#include "terminal.h"

char username[32];      // the user name as typed, at most 31 characters
int client_socket = -1; // the one connection to the server

namespace {

constexpr size_t username_max = sizeof username - 1;
constexpr size_t password_size = 64;
// The handshake line is at most 105 characters before its "\n":
// "REGISTER", a blank, 31 characters of name, a blank and 64 of digest.
constexpr size_t handshake_size = 106;
// Only this much of the reply decides a login: "Authentication successf".
const char login_accepted_prefix[] = "Authentication successf";

void prompt(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// The menu until it gets an answer. Returns 1 with *registering set, or 0
// when the input ended.
int ask_menu(int* registering) {
  for (;;) {
    char choice[10];
    prompt("\033[35m1. Login\n2. Register\nChoice: \033[0m");
    if (!read_answer_line(stdin, choice, sizeof choice, nullptr)) return 0;
    if (choice[0] == '\0') continue;
    *registering = choice[0] == '2';
    return 1;
  }
}

// The user name until it fits its field; the end of input leaves it empty.
void ask_username() {
  for (;;) {
    size_t length = 0;
    prompt("\033[35mUsername: \033[0m");
    if (!read_answer_line(stdin, username, sizeof username, &length) || length <= username_max) return;
    printf("\033[1;31mUser name too long (%zu characters, at most %zu).\033[0m\n", length,
           username_max);
  }
}

// The password until it fits its field; typed with echo off on a terminal.
void ask_password(char* password) {
  for (;;) {
    size_t length = 0;
    int read = read_hidden_line("\033[35mPassword: \033[0m", password, password_size, &length);
    if (!read || length <= password_size - 1) return;
    explicit_bzero(password, password_size);
    printf("\033[1;31mPassword too long (at most %zu characters).\033[0m\n", password_size - 1);
  }
}

void print_login_banner() {
  fputs("\033[35mSuccessfully connected to server!\033[0m\n\n", stdout);
  fputs("\033[35mType /help to see available commands\n\n\033[0m", stdout);
  print_help();
  fputs("\n", stdout);
  fflush(stdout);
}

// An IPv6 address is written in brackets before its port.
void print_connecting(const client_options& options) {
  const char* open = strchr(options.host, ':') ? "[" : "";
  const char* close_bracket = *open ? "]" : "";
  char safe_host[4 * host_text_size];
  make_printable(options.host, safe_host, sizeof safe_host);
  printf("\033[35mConnecting to %s%s%s:%d...\n\033[0m", open, safe_host, close_bracket,
         options.port);
  fflush(stdout);
}

// Sends the handshake and waits for the reply line. Returns 1 with it in
// reply and what came behind it in early; 0 after saying why none came.
int exchange_handshake(int registering, const char* password, char* reply, size_t reply_size,
                       char* early, size_t* early_length) {
  char digest[digest_text_size];
  hash_password(password, digest, sizeof digest);
  char handshake[handshake_size];
  snprintf(handshake, sizeof handshake, "%s %s %s", registering ? "REGISTER" : "LOGIN", username,
           digest);
  // A failed send shows up as a failed receive just below.
  send_line(client_socket, handshake, strlen(handshake));
  int result = receive_reply_line(client_socket, reply, reply_size, early, early_length);
  if (result == REPLY_TIMEOUT) {
    fputs("\033[1;31mServer did not answer\033[0m\n", stdout);
    return 0;
  }
  if (result == REPLY_CLOSED) {
    fputs("\033[1;31mServer disconnected\033[0m\n", stdout);
    return 0;
  }
  print_colored_message(reply);
  return 1;
}

// Handles --help, --version and bad options; returns -1 to go on, else the exit status.
int settle_options(int argc, char** argv, client_options* options) {
  char error[160];
  if (!parse_options(argc, argv, getenv("CHAT_HOST"), getenv("CHAT_PORT"), options, error,
                     sizeof error)) {
    fprintf(stderr, "client: %s\n%s", error, usage_text);
    return 2;
  }
  if (options->action == OPTIONS_HELP) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (options->action == OPTIONS_VERSION) {
    fputs(version_text, stdout);
    return 0;
  }
  return -1;
}

}  // namespace

int client_main(int argc, char** argv) {
  client_options options;
  int settled = settle_options(argc, argv, &options);
  if (settled >= 0) return settled;
  // Readline follows the terminal's character set; the checks and the
  // display do their own classes and never depend on the locale.
  setlocale(LC_CTYPE, "");
  // A server that goes away must give failed sends, never a killed client.
  signal(SIGPIPE, SIG_IGN);
  // Unbuffered, so that no typed-ahead line waits in stdio where the loop's
  // poll cannot see it.
  setvbuf(stdin, nullptr, _IONBF, 0);

  int registering = 0;
  if (!ask_menu(&registering)) return 0;
  ask_username();
  char password[password_size];
  ask_password(password);

  if (!validate_username(username)) {
    puts("\033[1;31mInvalid username. Use 3-31 characters, alphanumeric and underscore only.\033[0m");
    return 1;
  }
  if (!validate_password(password)) {
    puts("\033[1;31mInvalid password. Must be 8+ characters with uppercase, lowercase and numbers.\033[0m");
    return 1;
  }

  print_connecting(options);
  client_socket = connect_to_server(options.host, options.port);
  if (client_socket < 0) return 1;

  char reply[1024];
  char early[reply_receive_size];
  size_t early_length = 0;
  int replied = exchange_handshake(registering, password, reply, sizeof reply, early, &early_length);
  explicit_bzero(password, sizeof password);
  int accepted = replied && !registering &&
                 strncmp(reply, login_accepted_prefix, strlen(login_accepted_prefix)) == 0;
  if (!accepted) {
    close(client_socket);
    return replied && registering ? 0 : 1;
  }
  print_login_banner();
  run_interactive_loop(client_socket, early, early_length);
}
