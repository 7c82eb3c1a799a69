// The text of log records: stamps, visible and bounded messages, level words.
#include "log/log_format.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "common/visible.h"

namespace {

constexpr size_t STAMP_SIZE = 32;     // the 24-character stamp and its NUL
constexpr size_t CUT_NOTE_SIZE = 48;  // " [... 18446744073709551615 more bytes]"
// A sign of the kept text is at most four times its bytes wide ("<XX>" for
// one byte, "<U+0085>" for two), and the cut note follows it.
constexpr size_t VISIBLE_SIZE = 4 * LOG_TEXT_LIMIT + CUT_NOTE_SIZE;

// The C library's fixed 24-character local time, written into the caller's
// buffer so that concurrent calls never share one. Each thread keeps the
// stamp of the current second: localtime_r takes a process-wide lock, which
// every thread that logs would otherwise meet on every record.
void format_stamp(char* out, size_t out_size) {
  thread_local time_t stamped_second = -1;   // the second stamp holds, or -1
  thread_local char stamp[STAMP_SIZE] = {};  // that second's stamp
  time_t now = time(nullptr);
  if (now != stamped_second) {
    struct tm local {};
    if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &local) == 0) {
      snprintf(stamp, sizeof stamp, "%s", "???");
    }
    stamped_second = now;
  }
  snprintf(out, out_size, "%s", stamp);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many bytes of text, at most LOG_TEXT_LIMIT, to keep: a cut goes before
// the sequence that it would otherwise split.
size_t kept_length(const char* text, size_t length) {
  if (length <= LOG_TEXT_LIMIT) return length;
  size_t kept = LOG_TEXT_LIMIT;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t back = 0; back < 3 && kept > 0 && is_continuation(bytes[kept]); ++back) --kept;
  return kept;
}

// Appends the visible, bounded form of text to out: the line end that closes
// it is left out, a text past the limit is cut and says how much was left out.
void append_visible(const char* text, std::string* out) {
  size_t length = strlen(text);
  if (length > 0 && text[length - 1] == '\n') --length;
  size_t kept = kept_length(text, length);

  char head[LOG_TEXT_LIMIT + 1];
  memcpy(head, text, kept);
  head[kept] = '\0';
  char visible[VISIBLE_SIZE];
  size_t used = make_visible(head, visible, sizeof visible);
  out->append(visible, used);
  if (kept < length) {
    char note[CUT_NOTE_SIZE];
    snprintf(note, sizeof note, " [... %zu more bytes]", length - kept);
    out->append(note);
  }
}

}  // namespace

std::string log_record_text(const char* level, const char* message) {
  char stamp[STAMP_SIZE];
  format_stamp(stamp, sizeof stamp);
  std::string text;
  text.reserve(64);
  text += '[';
  text += stamp;
  text += "] ";
  text += level ? level : "";
  text += ": ";
  append_visible(message ? message : "", &text);
  return text;
}

std::string log_line_text(const char* line) {
  std::string text;
  append_visible(line ? line : "", &text);
  return text;
}

log_level log_level_of(const char* word) {
  if (!word) return log_level::info;
  if (strcmp(word, "DEBUG") == 0) return log_level::debug;
  if (strcmp(word, "WARN") == 0) return log_level::warn;
  if (strcmp(word, "ERROR") == 0) return log_level::error;
  return log_level::info;
}

bool log_level_parse(const char* text, log_level* out) {
  static constexpr struct {
    const char* word;
    log_level level;
  } words[] = {
      {"debug", log_level::debug},
      {"info", log_level::info},
      {"warn", log_level::warn},
      {"error", log_level::error},
  };
  if (!text || !out) return false;
  for (const auto& entry : words) {
    if (strcasecmp(text, entry.word) == 0) {
      *out = entry.level;
      return true;
    }
  }
  return false;
}
