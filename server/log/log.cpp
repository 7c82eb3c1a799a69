// The event log: stamped lines on the console (blue) and in server.log, plus
// plain console lines, all with user bytes made visible and bounded.
#include "log/log.h"

#include "common/visible.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t STAMP_SIZE = 32;           // the 24-character stamp and its NUL
constexpr size_t CUT_NOTE_SIZE = 48;        // " [... 18446744073709551615 more bytes]"
constexpr size_t CONSOLE_LINE_SIZE = 2048;  // one formatted console line before escaping
// A sign of the kept text is at most four times its bytes wide ("<XX>" for
// one byte, "<U+0085>" for two), and the cut note follows it.
constexpr size_t VISIBLE_SIZE = 4 * LOG_TEXT_LIMIT + CUT_NOTE_SIZE;

FILE* log_file = nullptr;    // server.log while open; null once closed or never opened
std::mutex log_file_mutex;   // guards log_file only, so log_close cannot race a write

// The C library's fixed 24-character local time, written into the caller's
// buffer so that concurrent calls never share one.
void format_stamp(char* out, size_t out_size) {
  time_t now = time(nullptr);
  struct tm local {};
  if (!localtime_r(&now, &local) || strftime(out, out_size, "%a %b %e %H:%M:%S %Y", &local) == 0) {
    snprintf(out, out_size, "%s", "???");
  }
}

// The console is shared by every thread: each line goes out in one write so
// that lines of different threads never mix, and at once, so that an operator
// (or a test reading a pipe) sees it when it happens.
void console_write(const char* text, size_t length) {
  fwrite(text, 1, length, stdout);
  fflush(stdout);
}

int is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many bytes of text, at most LOG_TEXT_LIMIT, to keep: a cut goes before
// the sequence that it would otherwise split.
size_t kept_length(const char* text, size_t length) {
  if (length <= LOG_TEXT_LIMIT) return length;
  size_t kept = LOG_TEXT_LIMIT;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t back = 0; back < 3 && kept > 0 && is_continuation(bytes[kept]); ++back) --kept;
  return kept;
}

// The visible, bounded form of one log message or console line: the line
// end that closes it is left to the caller, a text past the limit is cut and
// says how much was left out. Returns the length written.
size_t render_text(const char* text, char* out, size_t out_size) {
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') --length;
  size_t kept = kept_length(text, length);

  char head[LOG_TEXT_LIMIT + 1];
  memcpy(head, text, kept);
  head[kept] = '\0';
  size_t used = make_visible(head, out, out_size);
  if (kept < length) {
    snprintf(out + used, out_size - used, " [... %zu more bytes]", length - kept);
    used += strlen(out + used);
  }
  return used;
}

}  // namespace

int log_open(const char* path) {
  // The log names users and what they did: only the operator may read it.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (fd >= 0 && !file) close(fd);
  std::lock_guard<std::mutex> lock(log_file_mutex);
  log_file = file;
  return file != nullptr;
}

void log_close() {
  std::lock_guard<std::mutex> lock(log_file_mutex);
  if (log_file) fclose(log_file);
  log_file = nullptr;
}

void server_log(const char* level, const char* message) {
  if (!level) level = "";
  if (!message) message = "";
  char stamp[STAMP_SIZE];
  format_stamp(stamp, sizeof stamp);

  char visible[VISIBLE_SIZE];
  render_text(message, visible, sizeof visible);
  char line[VISIBLE_SIZE + 128];
  int length = snprintf(line, sizeof line, "\033[34m[%s] %s: %s\033[0m\n", stamp, level, visible);
  if (length > 0) {
    size_t written = static_cast<size_t>(length);
    console_write(line, written < sizeof line ? written : sizeof line - 1);
  }

  std::lock_guard<std::mutex> lock(log_file_mutex);
  if (log_file) {
    fprintf(log_file, "[%s] %s: %s\n", stamp, level, visible);
    fflush(log_file);
  }
}

namespace {

void console_vprintf(const char* format, va_list args) {
  char raw[CONSOLE_LINE_SIZE];
  int length = vsnprintf(raw, sizeof raw, format, args);
  if (length < 0) return;

  char visible[VISIBLE_SIZE + 1];
  size_t visible_length = render_text(raw, visible, sizeof visible - 1);
  visible[visible_length++] = '\n';
  console_write(visible, visible_length);
}

}  // namespace

void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vprintf(format, args);
  va_end(args);
}

void console_printf_at(log_level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vprintf(format, args);
  va_end(args);
}

void log_reopen() {
  log_close();
  log_open("server.log");
  server_log("INFO", "Log reopened");
}
