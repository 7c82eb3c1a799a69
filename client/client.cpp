// The client's start: options, colours, the dialogue, then the chat loop.
#include "client.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "commands.h"
#include "dialogue/dialogue.h"
#include "loop.h"
#include "options.h"
#include "screen/display.h"

namespace {

// Handles --help, --version and bad options; returns -1 to go on, else the exit status.
int settle_options(int argc, char** argv, client_options* options) {
  char error[160];
  client_environment env{getenv("CHAT_HOST"), getenv("CHAT_PORT"), getenv("CHAT_TLS")};
  if (!parse_options(argc, argv, env, options, error, sizeof error)) {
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

bool colour_wanted() {
  const char* no_color = getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) && !(no_color && *no_color);
}

}  // namespace

int client_main(int argc, char** argv) {
  static client_options options;  // large (a path): kept off the stack
  int settled = settle_options(argc, argv, &options);
  if (settled >= 0) return settled;
  display_set_colour(colour_wanted());
  // Readline follows the terminal's character set; the checks and the
  // display do their own classes and never depend on the locale.
  setlocale(LC_CTYPE, "");
  // A server that goes away must give failed sends, never a killed client.
  signal(SIGPIPE, SIG_IGN);
  // Unbuffered, so that no typed-ahead line waits in stdio where the loop's
  // poll cannot see it.
  setvbuf(stdin, nullptr, _IONBF, 0);

  server_link link;
  run_credentials who;
  std::string early;
  int status = run_dialogue(options, link, who, early);
  if (status >= 0) return status;
  print_help();
  fputs("\n", stdout);
  fflush(stdout);
  run_interactive_loop(options, link, who, early);
}
