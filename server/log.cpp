// The event log: stamped lines on the console (blue, user bytes made visible)
// and in server.log (bytes as received), plus plain console lines.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t STAMP_SIZE = 32;          // the 24-character stamp and its NUL
constexpr size_t VISIBLE_SIZE = 4096;      // a 1124-byte message at twice its length fits
constexpr size_t CONSOLE_LINE_SIZE = 2048; // one formatted console line before escaping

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

}  // namespace

int log_open(const char* path) {
  FILE* file = fopen(path, "a");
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
  make_visible(message, visible, sizeof visible);
  char line[VISIBLE_SIZE + 128];
  int length = snprintf(line, sizeof line, "\033[34m[%s] %s: %s\033[0m\n", stamp, level, visible);
  if (length > 0) {
    size_t written = static_cast<size_t>(length);
    console_write(line, written < sizeof line ? written : sizeof line - 1);
  }

  std::lock_guard<std::mutex> lock(log_file_mutex);
  if (log_file) {
    fprintf(log_file, "[%s] %s: %s\n", stamp, level, message);
    fflush(log_file);
  }
}

void console_printf(const char* format, ...) {
  char raw[CONSOLE_LINE_SIZE];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  if (length < 0) return;

  char visible[VISIBLE_SIZE];
  size_t visible_length = make_visible(raw, visible, sizeof visible);
  console_write(visible, visible_length);
}

size_t make_visible(const char* text, char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  size_t used = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    int is_control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
    size_t needed = is_control ? 2 : 1;
    // A pair is never split: the copy ends before a sign that does not fit whole.
    if (used + needed > out_size - 1) break;
    if (is_control) {
      out[used++] = '^';
      out[used++] = c == 0x7f ? '?' : static_cast<char>(c + '@');
    } else {
      out[used++] = static_cast<char>(c);
    }
  }
  out[used] = '\0';
  return used;
}
