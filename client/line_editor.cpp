// Owns readline's state: prompt, history with room passwords masked, redraws around output.
#include "line_editor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <readline/history.h>
#include <readline/readline.h>

#include "commands.h"
#include "display.h"

namespace {

constexpr int history_entries = 500;
// The most password bytes masked on the screen while typing; a longer line
// is refused when sent anyway.
constexpr size_t masked_bytes_max = 8 * typed_line_max;

int running = 0;                      // 1 between editor_start and editor_stop
int output_open = 0;                  // 1 while the input line is off the screen
typed_line_handler line_handler;      // who gets finished lines
char prompt_text[192];                // "[room]> " in cyan, readline's markers round the colours
char saved_password[masked_bytes_max];  // the real bytes while the masked ones are drawn
char typed_copy[typed_line_max + 2];    // the finished line as the handler gets it

void build_prompt(const char* room) {
  // A room name has at most 31 bytes; none shows as more than four.
  char safe_room[128];
  make_printable(room, safe_room, sizeof safe_room);
  // \001 and \002 tell readline that the colour sequences take no room.
  snprintf(prompt_text, sizeof prompt_text, "\001\033[36m\002[%s]> \001\033[0m\002", safe_room);
}

// Draws the line with a join's room password as stars, one per byte, so
// that the cursor lands where it would on the real line; the real bytes are
// put back before readline does anything else.
void redisplay_masked() {
  size_t start = join_password_start(rl_line_buffer, static_cast<size_t>(rl_end));
  if (start == 0) {
    rl_redisplay();
    return;
  }
  size_t length = static_cast<size_t>(rl_end) - start;
  if (length > masked_bytes_max) length = masked_bytes_max;
  memcpy(saved_password, rl_line_buffer + start, length);
  memset(rl_line_buffer + start, '*', length);
  rl_redisplay();
  memcpy(rl_line_buffer + start, saved_password, length);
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
  // Tab inserts itself: there is nothing to complete.
  rl_bind_key('\t', rl_insert);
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

void editor_resize() {
  if (running) rl_resize_terminal();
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
