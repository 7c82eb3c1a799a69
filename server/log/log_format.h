// What a log record says: its stamp, the visible and bounded form of its
// text, and the level a level word stands for. Pure functions, any thread.
#pragma once

#include <string>

#include "log/log.h"

// "[stamp] level: message" with the C library's fixed 24-character local
// time, the message shown as make_visible does, without the one line end it
// may close with, cut to LOG_TEXT_LIMIT bytes with a note of what was left
// out. Null texts read as empty. No line end is added.
std::string log_record_text(const char* level, const char* message);

// The same visible, bounded form of one console line, without its closing
// line end.
std::string log_line_text(const char* line);

// The level a record's level word counts as: DEBUG, WARN and ERROR their own,
// every other word (INFO, ROOM, MESSAGE, RECV, DISCONNECT, ...) info.
log_level log_level_of(const char* word);
