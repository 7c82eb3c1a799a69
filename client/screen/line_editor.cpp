// Owns readline's state: prompt, history with room passwords masked, redraws around output.
#include "screen/line_editor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include "commands.h"
#include "screen/completion.h"
#include "screen/display.h"

namespace {

constexpr int history_entries = 500;
const char password_mask[] = "***";
constexpr int password_mask_length = sizeof password_mask - 1;

int running = 0;                      // 1 between editor_start and editor_stop
int output_open = 0;                  // 1 while the input line is off the screen
bool accepting = true;                // Enter ends a line (false: it stays, nothing is sent)
typed_line_handler line_handler;      // who gets finished lines
char prompt_text[192];                // "[room]> " in cyan, readline's markers round the colours
std::string saved_line;               // the real line while the masked one is drawn
char typed_copy[typed_line_max + 2];  // the finished line as the handler gets it

void build_prompt(const char* room) {
  // A room name has at most 31 bytes; none shows as more than four.
  char safe_room[128];
  make_printable(room, safe_room, sizeof safe_room);
  // \001 and \002 tell readline that the colour sequences take no room.
  if (display_colour()) {
    snprintf(prompt_text, sizeof prompt_text, "\001\033[36m\002[%s]> \001\033[0m\002", safe_room);
  } else {
    snprintf(prompt_text, sizeof prompt_text, "[%s]> ", safe_room);
  }
}

// Draws the line with a join's room password as a fixed "***", which tells
// nothing of its length; the cursor anywhere in the password shows behind
// the stars. The real line is put back before readline does anything else.
void redisplay_masked() {
  size_t start = join_password_start(rl_line_buffer, static_cast<size_t>(rl_end));
  if (start == 0) {
    rl_redisplay();
    return;
  }
  saved_line.assign(rl_line_buffer, static_cast<size_t>(rl_end));
  int point = rl_point, end = rl_end;
  rl_extend_line_buffer(static_cast<int>(start) + password_mask_length + 1);
  memcpy(rl_line_buffer + start, password_mask, password_mask_length + 1);
  rl_end = static_cast<int>(start) + password_mask_length;
  if (rl_point > static_cast<int>(start)) rl_point = rl_end;
  rl_redisplay();
  memcpy(rl_line_buffer, saved_line.data(), saved_line.size());
  rl_line_buffer[saved_line.size()] = '\0';
  rl_end = end;
  rl_point = point;
}

// Enter: ends the line, unless lines are not taken now (no connection),
// when the line stays as it is; the client's own commands work always.
int accept_or_keep(int count, int key) {
  bool local = strcmp(rl_line_buffer, "/quit") == 0 || strcmp(rl_line_buffer, "/help") == 0;
  if (!accepting && !local) {
    rl_ding();
    return 0;
  }
  return rl_newline(count, key);
}

char* next_candidate(const char* text, int state) {
  static std::vector<std::string> found;  // the candidates of this completion
  static size_t next;                     // the one to hand out next
  if (state == 0) {
    // Commands only for the first word, and only when it begins with "/".
    size_t start = static_cast<size_t>(rl_point) - strlen(text);
    bool command = start == 0 && text[0] == '/';
    found = completion_candidates(text, command);
    next = 0;
  }
  return next < found.size() ? strdup(found[next++].c_str()) : nullptr;
}

char** complete_word(const char* text, int, int) {
  // Never file names: only commands and people.
  rl_attempted_completion_over = 1;
  return rl_completion_matches(text, next_candidate);
}

void remember(const char* line) {
  if (line[0] == '\0') return;
  char entry[2 * typed_line_max];
  mask_join_password(line, entry, sizeof entry);
  HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
  if (last && strcmp(last->line, entry) == 0) return;
  add_history(entry);
}

void on_line(char* line) {
  if (!line) {
    line_handler(nullptr, 0);
    return;
  }
  remember(line);
  size_t length = strlen(line);
  size_t kept = length < sizeof typed_copy - 1 ? length : sizeof typed_copy - 1;
  memcpy(typed_copy, line, kept);
  typed_copy[kept] = '\0';
  free(line);
  line_handler(typed_copy, length);
}

}  // namespace

int editor_start(const char* room, typed_line_handler handler) {
  line_handler = handler;
  rl_readline_name = "chat";
  rl_instream = stdin;
  rl_outstream = stdout;
  // Signals and window changes come to the loop's poll, not to readline.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_change_environment = 0;
  rl_initialize();
  // A paste of several lines is several lines, each sent on its own.
  rl_variable_bind("enable-bracketed-paste", "off");
  // Bytes above 127 are text (UTF-8 letters), in every locale: never Meta keys.
  rl_variable_bind("input-meta", "on");
  rl_variable_bind("output-meta", "on");
  rl_variable_bind("convert-meta", "off");
  rl_bind_key('\t', rl_complete);
  rl_attempted_completion_function = complete_word;
  rl_bind_key('\r', accept_or_keep);
  rl_bind_key('\n', accept_or_keep);
  rl_redisplay_function = redisplay_masked;
  using_history();
  stifle_history(history_entries);
  build_prompt(room);
  rl_callback_handler_install(prompt_text, on_line);
  running = 1;
  return 1;
}

void editor_read() { rl_callback_read_char(); }

void editor_set_room(const char* room) {
  build_prompt(room);
  rl_set_prompt(prompt_text);
  if (!output_open) rl_forced_update_display();
}

void editor_output_begin() {
  if (!running || output_open) return;
  rl_clear_visible_line();
  fflush(stdout);
  output_open = 1;
}

void editor_output_end() {
  fflush(stdout);
  if (!running || !output_open) return;
  output_open = 0;
  rl_on_new_line();
  rl_forced_update_display();
}

void editor_set_accepting(bool accept) { accepting = accept; }

void editor_resize() {
  if (!running) return;
  // Cleared at the old width, drawn at the new: readline's own redraw after
  // a resize would draw the line again behind what is there.
  bool was_open = output_open;
  editor_output_begin();
  fputs("\r\033[J", stdout);
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    rl_set_screen_size(size.ws_row, size.ws_col);
  }
  if (!was_open) editor_output_end();
}

void editor_suspend() {
  if (!running) return;
  fputs("\n", stdout);
  fflush(stdout);
  rl_deprep_terminal();
}

void editor_resume() {
  if (!running) return;
  rl_prep_terminal(1);
  rl_forced_update_display();
}

void editor_stop() {
  if (!running) return;
  running = 0;
  rl_callback_handler_remove();
  clear_history();
  fflush(stdout);
}
