// The session commands and their replies: joining rooms, the room and
// member lists, private messages, actions, and the answer to unknown ones.
#include "chat/commands.h"

#include <cstdio>
#include <cstring>

#include "chat/broadcast.h"
#include "common/protocol.h"
#include "chat/rooms.h"
#include "net/send_queue.h"
#include "chat/session.h"

namespace {

constexpr size_t REPLY_SIZE = 1024;       // every command reply and its NUL
constexpr size_t ROOM_LINE_SIZE = 128;    // one "- name (Members: n)" line
constexpr size_t SHOWN_WORD_SIZE = 64;    // an echoed command word or /msg name: 63 and NUL

// The tail of a cut room list. Its longest form (every one of MAX_ROOMS
// rooms left out) is what the listing keeps free while it still may need it.
constexpr char FMT_ROOMS_LEFT_OUT[] = "... and %d more rooms\n";
constexpr size_t ROOMS_TAIL_RESERVE = sizeof "... and 100 more rooms\n" - 1;

constexpr char MEMBER_SEPARATOR[] = ", ";
constexpr char SECRET_MASK[] = " ***";

const char* skip_space(const char* p) {
  while (*p && is_c_space(*p)) ++p;
  return p;
}

// Bounded appending to a terminated buffer; what does not fit is dropped.
struct text_builder {
  char* out;
  size_t size;
  size_t used;

  void add(char c) {
    if (used + 1 < size) out[used++] = c;
    out[used] = '\0';
  }
  void add(const char* text) {
    while (*text) add(*text++);
  }
};

// The bytes "... and N more\n" take behind the names shown, with the
// separator before them when any name is shown.
size_t member_tail_length(int left_out, int shown) {
  int length = snprintf(nullptr, 0, FMT_MEMBERS_LEFT_OUT, left_out);
  size_t separator = shown > 0 ? strlen(MEMBER_SEPARATOR) : 0;
  return separator + (length > 0 ? static_cast<size_t>(length) : 0);
}

// Appends the member names to a reply whose header takes used bytes, keeping
// room for the tail that a cut needs. Returns the names left out. The caller
// holds clients_mutex.
int append_member_names_locked(const chat_room* room, char* out, size_t out_size, size_t used) {
  int count = room ? room->member_count : 0;
  int shown = 0;
  for (; shown < count; ++shown) {
    const char* name = room->members[shown] ? room->members[shown]->username : "";
    size_t separator = shown > 0 ? strlen(MEMBER_SEPARATOR) : 0;
    int left_after = count - shown - 1;
    size_t tail = left_after > 0 ? member_tail_length(left_after, shown + 1) : 1;
    if (used + separator + strlen(name) + tail >= out_size) break;
    used += static_cast<size_t>(
        snprintf(out + used, out_size - used, "%s%s", shown > 0 ? MEMBER_SEPARATOR : "", name));
  }
  int left_out = count - shown;
  if (left_out == 0) {
    snprintf(out + used, out_size - used, "\n");
  } else {
    used += static_cast<size_t>(
        snprintf(out + used, out_size - used, "%s", shown > 0 ? MEMBER_SEPARATOR : ""));
    if (used < out_size) snprintf(out + used, out_size - used, FMT_MEMBERS_LEFT_OUT, left_out);
  }
  return left_out;
}

// Copies the first kept words of line, one blank between them, and then
// SECRET_MASK in place of whatever follows them.
void mask_after_words(const char* line, int kept, text_builder* out) {
  const char* p = line;
  for (int word = 0; word < kept; ++word) {
    p = skip_space(p);
    if (!*p) break;
    if (word > 0) out->add(' ');
    while (*p && !is_c_space(*p)) out->add(*p++);
  }
  if (*skip_space(p)) out->add(SECRET_MASK);
}

}  // namespace

const char* command_arguments(const char* line) {
  if (!line) return "";
  const char* p = line;
  while (*p && !is_c_space(*p)) ++p;
  return skip_space(p);
}

int parse_join_arguments(const char* args, char* room, size_t room_size, char* password,
                         size_t password_size) {
  const char* cursor = args ? args : "";
  // A longer word is cut and its rest dropped; a missing one is empty.
  read_word(&cursor, room, room_size, 0);
  read_word(&cursor, password, password_size, 0);
  return 1;
}

int build_room_list(char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  size_t used = 0;
  int shown = 0;
  size_t fitting_used = 0;  // end of the listing that still leaves room for the tail
  int fitting_shown = 0;
  int overflow = 0;

  int header = snprintf(out, out_size, "%s", REPLY_ROOMS_HEADER);
  if (header < 0 || static_cast<size_t>(header) >= out_size) return 0;
  used = fitting_used = static_cast<size_t>(header);

  std::lock_guard<std::mutex> lock(clients_mutex);
  for (const chat_room& room : global_rooms) {
    if (!room.in_use) continue;
    char line[ROOM_LINE_SIZE];
    int length = snprintf(line, sizeof line, FMT_ROOM_LINE, room.name, room.member_count);
    size_t line_length = length > 0 ? static_cast<size_t>(length) : 0;
    if (used + line_length >= out_size) {
      overflow = 1;
      break;
    }
    memcpy(out + used, line, line_length + 1);
    used += line_length;
    ++shown;
    if (used + ROOMS_TAIL_RESERVE < out_size) {
      fitting_used = used;
      fitting_shown = shown;
    }
  }
  if (!overflow) return 0;
  int left_out = active_room_count - fitting_shown;
  snprintf(out + fitting_used, out_size - fitting_used, FMT_ROOMS_LEFT_OUT, left_out);
  return left_out;
}

int build_member_list(const char* room_name, char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  if (!room_name) room_name = "";
  std::lock_guard<std::mutex> lock(clients_mutex);
  const chat_room* room = room_find_locked(room_name);
  int header = snprintf(out, out_size, FMT_MEMBERS_HEADER, room_name, room ? room->member_count : 0);
  if (header < 0 || static_cast<size_t>(header) >= out_size) return 0;
  return append_member_names_locked(room, out, out_size, static_cast<size_t>(header));
}

size_t command_log_form(const char* line, char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  if (!line) line = "";
  text_builder builder{out, out_size, 0};
  out[0] = '\0';
  switch (classify_session_line(line)) {
    case SESSION_JOIN:  // the command word and the room; the password masked
    case SESSION_MSG:   // the command word and the name; the text masked
      mask_after_words(line, 2, &builder);
      break;
    default:
      builder.add(line);
      break;
  }
  return builder.used;
}

void command_join(client_slot* slot, const char* line) {
  char room_name[NAME_SIZE];
  char password[ROOM_PASSWORD_SIZE];
  parse_join_arguments(command_arguments(line), room_name, sizeof room_name, password,
                       sizeof password);
  if (room_name[0] == '\0') {
    queue_text(slot, REPLY_USAGE_JOIN);
    return;
  }

  // Joining first keeps the target from going away before the slot is in
  // it; the slot is briefly a member of both rooms.
  chat_room* target = join_or_create_room(room_name, password, slot);
  if (!target) {
    queue_text(slot, REPLY_JOIN_FAILED);
    return;
  }

  // The "left" line goes out while the slot is still a member, so that the
  // broadcast finds its sender in the room. Rejoining the own room keeps the
  // slot in it (moved to the end of the list) and tells both lines.
  int in_current = 0;
  chat_room* current = find_room(slot->current_room, slot, &in_current);
  if (current && in_current) {
    broadcast_presence(current, FMT_LEFT_ROOM, slot);
    if (current != target) remove_client_from_room(current, slot);
  }
  safe_strcpy(slot->current_room, room_name, sizeof slot->current_room);
  broadcast_presence(target, FMT_JOINED_ROOM, slot);

  char reply[REPLY_SIZE];
  snprintf(reply, sizeof reply, FMT_JOINED, room_name);
  queue_text(slot, reply);
}

void command_rooms(client_slot* slot) {
  char reply[REPLY_SIZE];
  build_room_list(reply, sizeof reply);
  queue_text(slot, reply);
}

void command_who(client_slot* slot) {
  char reply[REPLY_SIZE];
  build_member_list(slot->current_room, reply, sizeof reply);
  queue_text(slot, reply);
}

void command_msg(client_slot* slot, const char* line) {
  const char* cursor = command_arguments(line);
  // Wider than any user name: a longer word is cut, yet still matches nobody.
  char name[SHOWN_WORD_SIZE];
  read_word(&cursor, name, sizeof name, 0);
  const char* text = skip_space(cursor);
  if (name[0] == '\0' || text[0] == '\0') {
    queue_text(slot, REPLY_USAGE_MSG);
    return;
  }
  send_private_message(slot, name, text);
}

void command_me(client_slot* slot, const char* line) {
  const char* text = command_arguments(line);
  if (text[0] == '\0') {
    queue_text(slot, REPLY_USAGE_ME);
    return;
  }
  broadcast_room_action(find_room(slot->current_room, slot, nullptr), text, slot);
}

void command_unknown(client_slot* slot, const char* line) {
  const char* cursor = line ? line : "";
  char word[SHOWN_WORD_SIZE];
  read_word(&cursor, word, sizeof word, 0);
  char reply[REPLY_SIZE];
  snprintf(reply, sizeof reply, FMT_UNKNOWN_COMMAND, word);
  queue_text(slot, reply);
}
