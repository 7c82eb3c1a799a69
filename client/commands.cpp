// The typed line: local commands, the length limit and sending, with room passwords kept off the screen.
#include "commands.h"

#include <cstdio>
#include <cstring>

#include "screen/display.h"

namespace {

// Sorts a typed line by checks whose order matters: length first, then the two local commands,
// then the empty line, and whatever is left is queued for the server. Lines that begin with "/"
// are echoed first, with a join's password masked. The masking rests on one scan for the start of
// the password, which other callers can use too. Only the echoed copy is masked; the link gets the
// line as typed.
const char join_command[] = "/join ";
constexpr size_t join_command_len = sizeof join_command - 1;
const char password_mask[] = "***";

const char help_text[] =
    "=== Available Commands ===\n"
    "Talking:\n"
    "  /msg <name> <text>      - Send a private message (kept for one who is away)\n"
    "  /me <text>              - Tell your room what you are doing\n"
    "Rooms:\n"
    "  /rooms                  - List all chat rooms\n"
    "  /join <room> [password] - Join or create a room (a password makes it private)\n"
    "  /part                   - Leave your room for lobby\n"
    "  /who                    - List the members of your room\n"
    "  /topic [text]           - Show the room's topic, or set it\n"
    "  /keep                   - Keep the room when its last member leaves (owner)\n"
    "  /delroom <room>         - Delete a room you own\n"
    "Moderation (owner, room operators, admins):\n"
    "  /op <name>, /deop <name>   - Give or take operator rights (owner)\n"
    "  /kick <name> [reason]      - Send someone back to lobby\n"
    "  /ban <name>, /unban <name> - Keep someone out of the room, or let them in\n"
    "  /mute <name> <minutes>     - Silence someone everywhere (admins)\n"
    "The client:\n"
    "  /help                   - Show this help message\n"
    "  /quit                   - Exit the chat\n"
    "\n"
    "Tips:\n"
    "- Messages will be sent to your current room\n"
    "- Your current room is shown in the prompt [room]>\n"
    "- Use /join to switch between rooms\n"
    "- Up and Down recall earlier lines; room passwords are kept as ***\n"
    "- Tab completes commands and the names of people seen\n";

int is_blank(char c) { return c == ' ' || c == '\t'; }

void print_notice(const char* line) {
  // The mask can make a line longer, as a one-character password becomes three, so the buffer has
  // room beyond typed_line_max.
  char masked[2 * typed_line_max];
  mask_join_password(line, masked, sizeof masked);
  char safe[4 * typed_line_max];
  make_printable(masked, safe, sizeof safe);
  fputs(sgr("33"), stdout);
  printf("Executing command: %s", safe);
  fputs(sgr("0"), stdout);
  fputs("\n", stdout);
}

}  // namespace

// 0 can mean "none" because a password cannot begin before the end of "/join ". In "/join den key"
// the room word takes 6 to 8, the blank is 9, and the result is 10.
size_t join_password_start(const char* line, size_t length) {
  if (length < join_command_len || strncmp(line, join_command, join_command_len) != 0) return 0;
  size_t at = join_command_len;
  while (at < length && is_blank(line[at])) ++at;
  while (at < length && !is_blank(line[at])) ++at;  // the room name
  while (at < length && is_blank(line[at])) ++at;
  // Blanks alone after the room name run to the end of the line and count as no password.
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
  // Everything from the password on is replaced by the fixed mask, so not even its length shows:
  // "/join den key" becomes "/join den ***".
  snprintf(out, out_size, "%.*s%s", static_cast<int>(start), line, password_mask);
}

void print_help() {
  fputs(sgr("35"), stdout);
  fputs(help_text, stdout);
  fputs(sgr("0"), stdout);
}

void print_refusal(const char* text) {
  fputs(sgr("1;31"), stdout);
  fputs(text, stdout);
  fputs(sgr("0"), stdout);
  fputs("\n", stdout);
}

// line must also be null-terminated at length: the comparisons and the notice read up to the null,
// while the limit and the send go by length.
int handle_typed_line(server_link& link, const char* line, size_t length) {
  // Must stay ahead of print_notice, whose buffers are sized for lines within the limit. 1024
  // bytes pass, 1025 are refused.
  if (length > typed_line_max) {
    char text[96];
    snprintf(text, sizeof text, "Message too long (%zu bytes, at most %zu); not sent.", length,
             typed_line_max);
    print_refusal(text);
    return TYPED_CONTINUE;
  }
  // The whole line must match, so "/help me" is not taken here and goes to the server like other
  // commands.
  if (strcmp(line, "/help") == 0) {
    print_help();
    return TYPED_CONTINUE;
  }
  if (strcmp(line, "/quit") == 0) return TYPED_QUIT;
  if (length == 0) return TYPED_CONTINUE;
  if (line[0] == '/') print_notice(line);
  // A full link does not end the session: the line is dropped with a refusal, and the user can
  // type it again.
  if (!link.queue_line(line, length)) {
    print_refusal("Not sent: the server is not taking what was sent before.");
  }
  return TYPED_CONTINUE;
}
