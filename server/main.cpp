// The server program's entry: its two options; everything else lives in the
// chat_server library.
#include <cstdio>
#include <cstring>

#include "server.h"

namespace {

constexpr char USAGE[] =
    "Usage: chat-server [--help | --version]\n"
    "Runs the chat server in the working directory, which holds its settings\n"
    "(server.conf), its accounts (chat.db) and its event log (server.log).\n"
    "SIGINT or SIGTERM stops it. See chat-server(8).\n";

}  // namespace

// Any other argument is refused before the server touches a file, so that a
// mistyped command line leaves no chat.db or server.log behind.
int main(int argc, char** argv) {
  if (argc <= 1) return server_main();
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("chat-server %s\n", CHAT_VERSION);
    return 0;
  }
  if (argc == 2) {
    fprintf(stderr, "chat-server: unknown argument '%s'\n", argv[1]);
  } else {
    fputs("chat-server: too many arguments\n", stderr);
  }
  fputs(USAGE, stderr);
  return 2;
}
