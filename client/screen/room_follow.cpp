// The session as the server's lines show it: room, classes in context, mentions, names.
#include "screen/room_follow.h"

#include <cstring>

#include "commands.h"
#include "screen/completion.h"

namespace {

const char joined_prefix[] = "You joined room: ";
const char room_list_header[] = "Available Rooms:";
const char history_end[] = "End of history";
const char private_from[] = "[PM from ";

// All of it, made on first use rather than by a global constructor.
struct follow_state {
  std::string current_room = "lobby";      // from the server's join reply
  std::string room_password;               // what the current room was joined with
  std::string asked_room, asked_password;  // the last "/join" sent, until its reply
  bool in_room_list = false;               // the lines of a room list are coming
  bool in_history = false;                 // the lines of a history replay are coming
  bool chat_seen = false;                  // a chat line came in this session
};

follow_state& state() {
  static follow_state kept;
  return kept;
}

bool begins_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool is_room_list_item(const char* text) { return text[0] == '-' || begins_with(text, "... and "); }

// The class of a line of its own, with the state that lists and replays keep.
int class_in_context(const char* text) {
  if (state().in_history) {
    state().in_history = !begins_with(text, history_end);
    return MESSAGE_HISTORY;
  }
  bool list_item = state().in_room_list && is_room_list_item(text);
  state().in_room_list = begins_with(text, room_list_header) || list_item;
  if (list_item) return MESSAGE_SYSTEM;
  int class_value = message_class(text, !state().chat_seen);
  if (class_value == MESSAGE_HISTORY) state().in_history = !begins_with(text, history_end);
  return class_value;
}

void follow_join_reply(const char* text) {
  if (!begins_with(text, joined_prefix)) return;
  state().current_room = text + strlen(joined_prefix);
  state().room_password = state().current_room == state().asked_room ? state().asked_password : "";
  state().asked_room.clear();
  state().asked_password.clear();
}

// Senders and members go to the completion; returns whether a chat or
// action line from someone else names me.
bool learn_from(const char* text, int class_value, const std::string& me) {
  if (class_value == MESSAGE_SYSTEM) completion_add_members(text);
  if (class_value == MESSAGE_PRIVATE && begins_with(text, private_from)) {
    const char* name = text + strlen(private_from);
    const char* end = strchr(name, ']');
    if (end) completion_add_name(std::string(name, static_cast<size_t>(end - name)));
  }
  char tag[chat_field_size], sender[chat_field_size];
  const char* rest = nullptr;
  bool spoken = false;
  if (class_value == MESSAGE_ACTION) {
    spoken = split_action_line(text, tag, sizeof tag, sender, sizeof sender, &rest);
  } else if (class_value == MESSAGE_CHAT || class_value == MESSAGE_JOIN || class_value == MESSAGE_LEAVE) {
    spoken = split_chat_line(text, tag, sizeof tag, sender, sizeof sender, &rest);
  }
  if (!spoken) return false;
  completion_add_name(sender);
  if (class_value != MESSAGE_CHAT && class_value != MESSAGE_ACTION) return false;
  state().chat_seen = true;
  return me != sender && names_user(rest, me.c_str());
}

}  // namespace

line_verdict follow_server_line(const char* text, const std::string& me) {
  line_verdict verdict{};
  verdict.class_value = class_in_context(text);
  verdict.reverse = learn_from(text, verdict.class_value, me);
  // One bell for a line that names the user, one for a private message.
  verdict.bell = verdict.reverse || begins_with(text, private_from);
  follow_join_reply(text);
  return verdict;
}

void follow_join_request(const char* line, size_t length) {
  if (!begins_with(line, "/join ")) return;
  const char* p = line + strlen("/join ");
  while (*p == ' ' || *p == '\t') ++p;
  const char* end = p;
  while (*end && *end != ' ' && *end != '\t') ++end;
  state().asked_room.assign(p, static_cast<size_t>(end - p));
  size_t start = join_password_start(line, length);
  state().asked_password = start ? std::string(line + start, length - start) : "";
}

const std::string& followed_room() { return state().current_room; }

std::string rejoin_line() {
  if (state().current_room == "lobby") return "";
  std::string line = "/join " + state().current_room;
  if (!state().room_password.empty()) line += " " + state().room_password;
  state().asked_room = state().current_room;
  state().asked_password = state().room_password;
  return line;
}

void follow_new_session() {
  follow_state& now = state();
  now.chat_seen = now.in_room_list = now.in_history = false;
  now.current_room = "lobby";
  now.room_password.clear();
}
