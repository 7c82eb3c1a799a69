// The typed line: local commands, the length limit and sending, with room passwords kept off the screen.
#include "commands.h"

#include <cstdio>
#include <cstring>

#include "connection.h"
#include "display.h"

namespace {

const char join_command[] = "/join ";
constexpr size_t join_command_len = sizeof join_command - 1;
const char password_mask[] = "***";

const char help_text[] =
    "\033[35m=== Available Commands ===\n"
    "  /rooms                  - List all available chat rooms\n"
    "  /join <room> [password] - Join or create a room (a password makes it private)\n"
    "  /who                    - List the members of your room\n"
    "  /msg <name> <text>      - Send a private message\n"
    "  /me <text>              - Tell your room what you are doing\n"
    "  /help                   - Show this help message\n"
    "  /quit                   - Exit the chat\n"
    "\n"
    "Tips:\n"
    "- Messages will be sent to your current room\n"
    "- Your current room is shown in the prompt [room]>\n"
    "- Use /join to switch between rooms\n"
    "- Up and Down recall earlier lines; room passwords are kept as ***\n"
    "\033[0m";

int is_blank(char c) { return c == ' ' || c == '\t'; }

void print_notice(const char* line) {
  char masked[2 * typed_line_max];
  mask_join_password(line, masked, sizeof masked);
  char safe[4 * typed_line_max];
  make_printable(masked, safe, sizeof safe);
  printf("\033[33mExecuting command: %s\033[0m\n", safe);
}

}  // namespace

size_t join_password_start(const char* line, size_t length) {
  if (length < join_command_len || strncmp(line, join_command, join_command_len) != 0) return 0;
  size_t at = join_command_len;
  while (at < length && is_blank(line[at])) ++at;
  while (at < length && !is_blank(line[at])) ++at;  // the room name
  while (at < length && is_blank(line[at])) ++at;
  return at < length ? at : 0;
}

void mask_join_password(const char* line, char* out, size_t out_size) {
  if (out_size == 0) return;
  size_t length = strlen(line);
  size_t start = join_password_start(line, length);
  if (start == 0) {
    snprintf(out, out_size, "%s", line);
    return;
  }
  snprintf(out, out_size, "%.*s%s", static_cast<int>(start), line, password_mask);
}

void print_help() { fputs(help_text, stdout); }

int handle_typed_line(int sock, const char* line, size_t length) {
  if (length > typed_line_max) {
    printf("\033[1;31mMessage too long (%zu bytes, at most %zu); not sent.\033[0m\n", length,
           typed_line_max);
    return TYPED_CONTINUE;
  }
  if (strcmp(line, "/help") == 0) {
    print_help();
    return TYPED_CONTINUE;
  }
  if (strcmp(line, "/quit") == 0) return TYPED_QUIT;
  if (length == 0) return TYPED_CONTINUE;
  if (line[0] == '/') print_notice(line);
  if (!send_line(sock, line, length)) fputs("\033[1;31mFailed to send message\033[0m\n", stdout);
  return TYPED_CONTINUE;
}
