// The session commands and their replies: joining rooms, the room and
// member lists, private messages, actions, and the answer to unknown ones.
#include "chat/commands.h"

#include <cstdio>
#include <cstring>

#include "chat/session.h"
#include "common/names.h"
#include "common/protocol.h"
#include "config/config.h"
#include "log/log.h"

namespace {

constexpr size_t REPLY_LIMIT = 1024;      // a list reply and its NUL
constexpr size_t SHOWN_WORD_SIZE = 64;    // an echoed command word or /msg name: 63 and NUL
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


void session::command_join(const char* line) {
  // The room word is read whole: a name longer than the rule allows is
  // refused, never cut into another room's name.
  char room_name[256];
  char password[ROOM_PASSWORD_SIZE];
  parse_join_arguments(command_arguments(line), room_name, sizeof room_name, password, sizeof password);
  if (room_name[0] == '\0') {
    reply(REPLY_USAGE_JOIN);
    return;
  }
  if (!room_name_is_valid(room_name)) {
    server_log("WARN", ("Join of an invalid room name refused for " + self_.name).c_str());
    reply(FMT_INVALID_ROOM_NAME);
    return;
  }
  std::string joined = presence(FMT_JOINED_ROOM);
  std::string left = presence(FMT_LEFT_ROOM);
  std::shared_ptr<room> from = room_;
  membership old_place = place_;
  room_registry::join_result result;
  if (from && fold_room_name(from->name) == fold_room_name(room_name)) {
    // Rejoining the own room tells both lines and moves the user to the end.
    result = world_.rooms.rejoin(from, old_place.ticket, self_, password, left, joined);
    from = nullptr;
  } else {
    // One step: when the new room refuses, the user stays where it is.
    bool created = false;
    room_registry::creation_rights rights;
    rights.may_create = config.allow_room_creation || is_admin_;
    rights.max_rooms = config.max_rooms;
    rights.max_own_rooms = is_admin_ ? 0 : config.max_rooms_per_user;
    room_registry::departure leaving{from, old_place.ticket, left};
    result = world_.rooms.join(room_name, password, self_, rights, joined, &created, from ? &leaving : nullptr);
  }
  switch (result.status) {
    case room_registry::join_status::joined: break;
    case room_registry::join_status::banned:
      server_log("WARN", ("Join of " + result.target->name + " refused for " + self_.name + ": banned").c_str());
      reply(format_text(FMT_YOU_ARE_BANNED, result.target->name));
      return;
    case room_registry::join_status::too_many_rooms:
      server_log("WARN", (self_.name + " may create no more rooms").c_str());
      reply(REPLY_TOO_MANY_ROOMS);
      return;
    default:
      server_log("WARN", (std::string("Join of ") + room_name + " refused for " + self_.name +
                          ": private with another password, or no room may be made").c_str());
      reply(REPLY_JOIN_FAILED);
      return;
  }
  std::string left_room = from ? from->name : (room_ ? room_->name : "");
  if (!left_room.empty()) server_log("MESSAGE", ("[" + left_room + "] " + left).c_str());
  server_log("MESSAGE", ("[" + result.target->name + "] " + joined).c_str());
  enter(result);
}

void session::command_rooms() { reply(world_.rooms.room_list(REPLY_LIMIT)); }

void session::command_who() {
  std::string name = room_ ? room_->name : "";
  std::vector<std::string> names;
  if (room_) names = room_->member_names();
  reply(member_list_text(name, names, REPLY_LIMIT));
}

void session::command_msg(const char* line) {
  const char* cursor = command_arguments(line);
  // Wider than any user name: a longer word is cut, yet still matches nobody.
  char name[SHOWN_WORD_SIZE];
  read_word(&cursor, name, sizeof name, 0);
  const char* text = skip_space(cursor);
  if (name[0] == '\0' || text[0] == '\0') {
    reply(REPLY_USAGE_MSG);
    return;
  }
  char formatted[CHAT_LINE_SIZE];
  snprintf(formatted, sizeof formatted, FMT_PM_FROM, self_.name.c_str(), text);
  auto delivered = std::make_shared<const std::string>(formatted);
  if (muted()) return;
  if (world_.users.send_to_user(name, delivered, world_.router) > 0) {
    snprintf(formatted, sizeof formatted, FMT_PM_TO, name, text);
    reply(formatted);
    return;
  }
  keep_offline(name, text);
}

void session::command_me(const char* line) {
  const char* text = command_arguments(line);
  if (text[0] == '\0') {
    reply(REPLY_USAGE_ME);
    return;
  }
  if (!room_ || muted()) return;
  if (room_->say(self_, place_.ticket, text, true)) {
    server_log("MESSAGE", ("[" + room_->name + "] * " + self_.name + " " + text).c_str());
  }
}

void session::command_unknown(const char* line) {
  const char* cursor = line ? line : "";
  char word[SHOWN_WORD_SIZE];
  read_word(&cursor, word, sizeof word, 0);
  char text[REPLY_LIMIT];
  snprintf(text, sizeof text, FMT_UNKNOWN_COMMAND, word);
  reply(text);
}
