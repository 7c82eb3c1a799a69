// The login dialogue: menu, credentials, connection and the one handshake exchange.
#include "client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "credentials.h"
#include "display.h"
#include "loop.h"
#include "terminal.h"

char username[32];      // the user name as typed, at most 31 characters
int client_socket = -1; // the one connection to the server

namespace {

const char server_address_text[] = "127.0.0.1";
constexpr int server_port = 8888;
// The handshake line is at most 105 characters: "REGISTER", a blank, 31
// characters of name, a blank and 64 of digest. The server takes 105 per receive.
constexpr size_t handshake_size = 106;
// Only this much of the reply decides a login: "Authentication successf".
const char login_accepted_prefix[] = "Authentication successf";

void report_connection_error(const char* what) {
  fprintf(stderr, "\033[31mError: %s (%s)\033[0m\n", what, strerror(errno));
}

void prompt(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

// Connects to the fixed server address; returns the socket (also stored in
// client_socket) or -1 after printing the error line.
int connect_to_server() {
  client_socket = socket(AF_INET, SOCK_STREAM, 0);
  if (client_socket < 0) {
    report_connection_error("Failed to create socket");
    return -1;
  }
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_port);
  if (inet_pton(AF_INET, server_address_text, &address.sin_addr) != 1) {
    report_connection_error("Invalid address");
    return -1;
  }
  if (connect(client_socket, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    report_connection_error("Connection failed");
    return -1;
  }
  return client_socket;
}

// Sends the handshake and shows the reply. Returns 1 when a reply came, with
// it in reply; 0 after the disconnect line when none came.
int exchange_handshake(int registering, const char* password, char* reply, size_t reply_size) {
  char digest[digest_text_size];
  hash_password(password, digest, sizeof digest);
  char handshake[handshake_size];
  snprintf(handshake, sizeof handshake, "%s %s %s", registering ? "REGISTER" : "LOGIN", username,
           digest);
  // A failed send shows up as a failed receive just below.
  send(client_socket, handshake, strlen(handshake), MSG_NOSIGNAL);
  ssize_t received;
  do {
    received = recv(client_socket, reply, reply_size - 1, 0);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) {
    fputs("\033[1;31mServer disconnected\033[0m\n", stdout);
    return 0;
  }
  reply[received] = '\0';
  strip_line_ends(reply);
  print_colored_message(reply);
  return 1;
}

void print_login_banner() {
  fputs("\033[35mSuccessfully connected to server!\033[0m\n\n", stdout);
  fputs("\033[35mType /help to see available commands\n\n\033[0m", stdout);
  print_help();
  fputs("\n", stdout);
}

}  // namespace

int client_main() {
  // A server that goes away must give failed sends, never a killed client.
  signal(SIGPIPE, SIG_IGN);

  char choice[10];
  prompt("\033[35m1. Login\n2. Register\nChoice: \033[0m");
  read_answer_line(stdin, choice, sizeof choice);
  int registering = choice[0] == '2';

  prompt("\033[35mUsername: \033[0m");
  read_answer_line(stdin, username, sizeof username);

  char password[64];
  read_hidden_line("\033[35mPassword: \033[0m", password, sizeof password);

  if (!validate_username(username)) {
    puts("\033[1;31mInvalid username. Use 3-31 characters, alphanumeric and underscore only.\033[0m");
    return 1;
  }
  if (!validate_password(password)) {
    puts("\033[1;31mInvalid password. Must be 8+ characters with uppercase, lowercase and numbers.\033[0m");
    return 1;
  }

  printf("\033[35mConnecting to %s:%d...\n\033[0m", server_address_text, server_port);
  fflush(stdout);
  if (connect_to_server() < 0) return 1;

  char reply[display_text_size];
  int replied = exchange_handshake(registering, password, reply, sizeof reply);
  explicit_bzero(password, sizeof password);
  if (!replied) {
    close(client_socket);
    return 1;
  }
  if (registering) {
    close(client_socket);
    return 0;
  }
  if (strncmp(reply, login_accepted_prefix, strlen(login_accepted_prefix)) != 0) {
    close(client_socket);
    return 1;
  }
  print_login_banner();
  run_interactive_loop();
}
