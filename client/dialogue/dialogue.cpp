// The login dialogue: connect, menu, name, password (twice to register), handshake.
#include "dialogue/dialogue.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "dialogue/credentials.h"
#include "screen/display.h"
#include "screen/terminal.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t username_size = 32;  // 31 characters and NUL
constexpr size_t password_size = 64;  // 63 characters and NUL
constexpr int password_tries = 3;
// The server drops a connection that sends no handshake within ten
// seconds; one older than this is replaced before the handshake goes.
constexpr auto idle_link_limit = std::chrono::seconds(8);

const char name_rule[] = "Invalid username. Use 3-31 characters, alphanumeric and underscore only.";
const char password_rule[] =
    "Invalid password. Must be 8+ characters with uppercase, lowercase and numbers.";

// Everything of the dialogue that outlives one prompt.
struct dialogue {
  const client_options& options;
  server_link& link;
  run_credentials& who;
  std::string& early;
  steady::time_point opened;  // when link was connected
};

void say(const char* colour, const char* text) {
  fputs(sgr(colour), stdout);
  fputs(text, stdout);
  fputs(sgr("0"), stdout);
  fflush(stdout);
}

void refuse(const char* text) {
  say("1;31", text);
  fputs("\n", stdout);
  fflush(stdout);
}

// An answer, or false at the end of input (which then ends the line).
bool ask(const char* text, char* answer, size_t size, size_t* length) {
  say("35", text);
  if (read_answer_line(stdin, answer, size, length)) return true;
  fputs("\n", stdout);
  fflush(stdout);
  return false;
}

bool ask_hidden(const char* text, char* answer, size_t size, size_t* length) {
  char prompt[64];
  snprintf(prompt, sizeof prompt, "%s%s", sgr("35"), text);
  size_t used = strlen(prompt);
  snprintf(prompt + used, sizeof prompt - used, "%s", sgr("0"));
  bool got = read_hidden_line(prompt, answer, size, length);
  // On a terminal the hidden read has ended the line already.
  if (!got && !isatty(STDIN_FILENO)) {
    fputs("\n", stdout);
    fflush(stdout);
  }
  return got;
}

// 1 or 2; 0 at the end of input.
int ask_menu() {
  for (;;) {
    char choice[16];
    size_t length = 0;
    if (!ask("1. Login\n2. Register\nChoice: ", choice, sizeof choice, &length)) return 0;
    const char* p = choice;
    while (*p == ' ' || *p == '\t') ++p;
    size_t end = strlen(p);
    while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\t' || p[end - 1] == '\r')) --end;
    if (length < sizeof choice && end == 1 && (p[0] == '1' || p[0] == '2')) return p[0] - '0';
    if (length > 0) refuse("Please answer 1 or 2.");
  }
}

bool ask_name(run_credentials& who) {
  for (;;) {
    char name[username_size];
    size_t length = 0;
    if (!ask("Username: ", name, sizeof name, &length)) return false;
    if (length > username_size - 1) {
      char text[96];
      snprintf(text, sizeof text, "User name too long (%zu characters, at most %zu).", length,
               username_size - 1);
      refuse(text);
    } else if (!validate_username(name)) {
      refuse(name_rule);
    } else {
      who.name = name;
      return true;
    }
  }
}

// A password that follows the rule (typed twice when registering), as its
// digest in who. False at the end of input.
bool ask_password(run_credentials& who, bool registering) {
  for (;;) {
    char password[password_size];
    char again[password_size];
    size_t length = 0;
    bool got = ask_hidden("Password: ", password, sizeof password, &length);
    bool usable = got && length <= password_size - 1 && validate_password(password);
    if (got && length > password_size - 1) {
      refuse("Password too long (at most 63 characters).");
    } else if (got && !usable) {
      refuse(password_rule);
    }
    if (usable && registering) {
      got = ask_hidden("Password again: ", again, sizeof again, &length);
      usable = got && strcmp(password, again) == 0;
      if (got && !usable) refuse("The passwords do not match.");
      explicit_bzero(again, sizeof again);
    }
    if (usable) {
      char digest[digest_text_size];
      hash_password(password, digest, sizeof digest);
      who.digest = digest;
      explicit_bzero(digest, sizeof digest);
    }
    explicit_bzero(password, sizeof password);
    if (!got) return false;
    if (usable) return true;
  }
}

bool open_link(dialogue& d) {
  link_failure failure;
  std::string reason;
  d.early.clear();
  if (!d.link.open(target_of(d.options), wait_for_fd, &failure, reason)) {
    report_open_failure(d.options, failure, reason);
    return false;
  }
  d.opened = steady::now();
  return true;
}

// A connection fit for a handshake: the first one while it is young and
// open, else a new one. False after saying why none could be had.
bool ready_link(dialogue& d) {
  if (d.link.is_open() && steady::now() - d.opened < idle_link_limit &&
      link_still_open(d.link, d.early)) {
    return true;
  }
  // A server that spoke and closed (a full server) has said why.
  if (!d.early.empty()) return true;
  return open_link(d);
}

// One handshake; returns the reply line, or false after saying why none came.
bool exchange(dialogue& d, bool registering, std::string& reply) {
  if (!ready_link(d)) return false;
  reply_kind kind = exchange_handshake(d.link, registering, d.who, wait_for_fd, reply, d.early);
  if (kind == reply_kind::timeout) refuse("Server did not answer");
  if (kind == reply_kind::closed) refuse("Server disconnected");
  if (kind != reply_kind::line) return false;
  print_colored_message(reply.c_str());
  fflush(stdout);
  return true;
}

void print_banner(const server_link& link) {
  std::string how = link.uses_tls() ? "(" + link.tls_version() + ")" : "(not encrypted)";
  say("35", ("Successfully connected to server! " + how + "\n\n").c_str());
  say("35", "Type /help to see available commands\n\n");
}

// Logs in with the name and digest in who, asking the password again after
// a refusal. -1: logged in; else the exit status.
int log_in(dialogue& d) {
  for (int tries = 1;; ++tries) {
    std::string reply;
    if (!exchange(d, false, reply)) return 1;
    if (reply_accepts_login(reply)) {
      print_banner(d.link);
      return -1;
    }
    d.link.close();
    if (!reply_refuses_password(reply) || tries == password_tries) return 1;
    if (!ask_password(d.who, false)) return 0;
  }
}

}  // namespace

link_target target_of(const client_options& options) {
  return link_target{options.host, options.port, options.tls, options.ca_file};
}

std::string printable_endpoint(const client_options& options) {
  char safe_host[4 * host_text_size];
  make_printable(options.host, safe_host, sizeof safe_host);
  bool v6 = strchr(options.host, ':') != nullptr;
  return std::string(v6 ? "[" : "") + safe_host + (v6 ? "]" : "") + ":" + std::to_string(options.port);
}

void report_open_failure(const client_options& options, link_failure failure, const std::string& reason) {
  char safe[4 * host_text_size];
  std::string text;
  switch (failure) {
    case link_failure::unknown_host:
      make_printable(options.host, safe, sizeof safe);
      text = std::string("Unknown host ") + safe + ": " + reason;
      break;
    case link_failure::tls_verify:
      text = "Certificate verify failed: " + reason;
      break;
    case link_failure::tls_handshake:
      text = "TLS with " + printable_endpoint(options) + " failed: " + reason;
      break;
    default:
      text = "Could not connect to " + printable_endpoint(options) + ": " + reason;
  }
  refuse(text.c_str());
}

int run_dialogue(const client_options& options, server_link& link, run_credentials& who,
                 std::string& early) {
  dialogue d{options, link, who, early, steady::now()};
  say("35", ("Connecting to " + printable_endpoint(options) + "...\n").c_str());
  if (!open_link(d)) return 1;
  if (!link.uses_tls() && !link.peer_is_loopback()) {
    refuse("Warning: this connection is not encrypted");
  }
  int choice = ask_menu();
  if (choice == 0) return 0;
  bool registering = choice == 2;
  for (;;) {
    if (!ask_name(who) || !ask_password(who, registering)) return 0;
    if (!registering) return log_in(d);
    std::string reply;
    if (!exchange(d, true, reply)) return 1;
    link.close();
    // Registered: the same name and password log in on a new connection.
    if (reply_accepts_register(reply)) return log_in(d);
    // A refused name is asked again; any other answer (a full server) ends the run.
    if (!reply_refuses_register(reply)) return 1;
  }
}
