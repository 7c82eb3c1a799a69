// The client session: greeting, lobby entry, the receive loop with its
// filters and commands, and the end steps that free the slot.
#include "session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broadcast.h"
#include "config.h"
#include "line_buffer.h"
#include "log.h"
#include "rooms.h"
#include "send_queue.h"
#include "server.h"

namespace {

constexpr size_t REPLY_SIZE = 1024;       // greeting, presence texts, join reply
constexpr size_t MOTD_LINE_SIZE = 512;    // "MOTD: " and at most 255 characters
constexpr size_t RECV_LOG_SIZE = 1124;    // "Received from": a name and 1024 bytes
constexpr size_t ROOM_LIST_SIZE = 1024;   // the whole "/rooms" reply and its NUL
constexpr size_t ROOM_LINE_SIZE = 128;    // one "- name (Members: n)" line
constexpr int RATE_LIMIT = 60;            // counted chat lines per window
constexpr time_t RATE_WINDOW_LAST = 59;   // a window is over after this many seconds

// The tail of a cut room list. Its longest form (every one of MAX_ROOMS
// rooms left out) is what the listing keeps free while it still may need it.
constexpr char FMT_ROOMS_LEFT_OUT[] = "... and %d more rooms\n";
constexpr size_t ROOMS_TAIL_RESERVE = sizeof "... and 100 more rooms\n" - 1;

// Queued for the slot's writer, never sent here; a broken connection shows
// at the session's next receive.
void send_reply(client_slot* slot, const char* text) { queue_text(slot, text); }

// Looks the room up and tests the membership in one hold of the lock, so the
// answer describes one consistent state of the registry.
chat_room* find_room(const char* name, const client_slot* slot, int* is_member) {
  std::lock_guard<std::mutex> lock(clients_mutex);
  chat_room* room = room_find_locked(name);
  if (is_member) *is_member = room_has_member_locked(room, slot);
  return room;
}

void broadcast_presence(chat_room* room, const char* format, client_slot* slot) {
  char text[REPLY_SIZE];
  snprintf(text, sizeof text, format, slot->username);
  broadcast_room_message(room, text, slot);
}

void session_start(client_slot* slot) {
  char greeting[REPLY_SIZE];
  snprintf(greeting, sizeof greeting, FMT_GREETING, slot->username, slot->current_room);
  send_reply(slot, greeting);

  chat_room* lobby = find_room(LOBBY_NAME, slot, nullptr);
  if (!lobby) return;
  add_client_to_room(lobby, slot);
  safe_strcpy(slot->current_room, LOBBY_NAME, sizeof slot->current_room);
  broadcast_presence(lobby, FMT_JOINED_CHAT, slot);
  if (config.motd[0] != '\0') {
    char motd[MOTD_LINE_SIZE];
    snprintf(motd, sizeof motd, FMT_MOTD, config.motd);
    send_reply(slot, motd);
  }
}

void session_join(client_slot* slot, const char* text) {
  char room_name[NAME_SIZE];
  char password[ROOM_PASSWORD_SIZE];
  parse_join_arguments(text + strlen(CMD_JOIN), room_name, sizeof room_name, password,
                       sizeof password);

  chat_room* target = find_or_create_room(room_name, password, slot);
  if (!target) {
    send_reply(slot, REPLY_JOIN_FAILED);
    return;
  }

  // The "left" line goes out while the slot is still a member, so that the
  // broadcast finds its sender in the room.
  int in_current = 0;
  chat_room* current = find_room(slot->current_room, slot, &in_current);
  if (current && in_current) {
    broadcast_presence(current, FMT_LEFT_ROOM, slot);
    remove_client_from_room(current, slot);
  }

  int in_target = 0;
  find_room(target->name, slot, &in_target);
  if (!in_target) {
    add_client_to_room(target, slot);
    safe_strcpy(slot->current_room, room_name, sizeof slot->current_room);
    broadcast_presence(target, FMT_JOINED_ROOM, slot);
  }

  char reply[REPLY_SIZE];
  snprintf(reply, sizeof reply, FMT_JOINED, room_name);
  send_reply(slot, reply);
}

void session_list_rooms(client_slot* slot) {
  char reply[ROOM_LIST_SIZE];
  build_room_list(reply, sizeof reply);
  send_reply(slot, reply);
}

// 1 when the line may go out in the current window, counting it; the window
// restarts once more than RATE_WINDOW_LAST seconds have passed since it began.
int rate_allows(client_slot* slot) {
  time_t now = time(nullptr);
  if (now - slot->rate_window_start > RATE_WINDOW_LAST) {
    slot->message_count = 0;
    slot->rate_window_start = now;
  }
  if (slot->message_count >= RATE_LIMIT) return 0;
  ++slot->message_count;
  return 1;
}

void session_chat(client_slot* slot, const char* text) {
  chat_room* room = find_room(slot->current_room, slot, nullptr);
  if (!room) return;
  if (is_word_banned(text)) {
    send_reply(slot, REPLY_BANNED);
    return;
  }
  server_log("DEBUG", "Broadcasting message");
  console_printf("Broadcasting message: %s\n", text);
  if (rate_allows(slot)) {
    broadcast_room_message(room, text, slot);
  } else {
    send_reply(slot, REPLY_RATE_LIMIT);
  }
}

void session_handle_line(client_slot* slot, const char* text) {
  char message[RECV_LOG_SIZE];
  snprintf(message, sizeof message, "Received from %s: %s", slot->username, text);
  server_log("RECV", message);
  server_log("DEBUG", "Received message");
  console_printf("Message from %s: %s\n", slot->username, text);

  switch (classify_session_line(text)) {
    case SESSION_JOIN: session_join(slot, text); break;
    case SESSION_ROOMS: session_list_rooms(slot); break;
    case SESSION_CHAT: session_chat(slot, text); break;
  }
}

void session_take_line(void* context, const char* line, size_t length) {
  (void)length;
  client_slot* slot = static_cast<client_slot*>(context);
  if (!line) {
    send_reply(slot, REPLY_TOO_LONG);
    return;
  }
  session_handle_line(slot, line);
}

// Each line is one message; a peer that ends no lines sends one message per
// receive. Returns when the peer closes, the connection fails, or its writer
// shut it down (a failed send or an overflowing queue).
void session_serve(client_slot* slot) {
  char buffer[SESSION_RECV_SIZE + 1];
  line_buffer lines;
  line_buffer_init(&lines, slot->ends_lines);
  size_t limit = config.max_message_length > 0 ? static_cast<size_t>(config.max_message_length) : 0;
  for (;;) {
    ssize_t received = recv(slot->sock, buffer, SESSION_RECV_SIZE, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return;
    line_buffer_feed(&lines, buffer, static_cast<size_t>(received), limit, session_take_line, slot);
  }
}

// The slot leaves every room first, so no broadcast can reach it any more;
// its queue ends before the descriptor closes, so its writer is out of it;
// closing the descriptor and freeing the slot happen in one hold of the lock,
// so nobody ever sees a slot whose number may already belong to another
// connection.
void session_end(client_slot* slot) {
  server_log("DISCONNECT", slot->username);
  remove_client_from_all_rooms(slot);
  send_queue_detach(slot);
  std::lock_guard<std::mutex> lock(clients_mutex);
  close(slot->sock);
  slot->gone = 0;
  slot->sock = 0;
}

}  // namespace

session_line_kind classify_session_line(const char* text) {
  if (!text) return SESSION_CHAT;
  if (strncmp(text, CMD_JOIN, strlen(CMD_JOIN)) == 0) return SESSION_JOIN;
  if (strcmp(text, CMD_ROOMS) == 0) return SESSION_ROOMS;
  return SESSION_CHAT;
}

int build_room_list(char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  size_t used = 0;
  int shown = 0;
  int room_count = 0;
  size_t fitting_used = 0;  // end of the listing that still leaves room for the tail
  int fitting_shown = 0;
  int overflow = 0;

  int header = snprintf(out, out_size, "%s", REPLY_ROOMS_HEADER);
  if (header < 0 || static_cast<size_t>(header) >= out_size) return 0;
  used = fitting_used = static_cast<size_t>(header);

  std::lock_guard<std::mutex> lock(clients_mutex);
  room_count = active_room_count;
  for (int r = 0; r < room_count; ++r) {
    char line[ROOM_LINE_SIZE];
    int length = snprintf(line, sizeof line, FMT_ROOM_LINE, global_rooms[r].name,
                          global_rooms[r].member_count);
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
  int left_out = room_count - fitting_shown;
  snprintf(out + fitting_used, out_size - fitting_used, FMT_ROOMS_LEFT_OUT, left_out);
  return left_out;
}

int parse_join_arguments(const char* args, char* room, size_t room_size, char* password,
                         size_t password_size) {
  const char* cursor = args ? args : "";
  // A longer word is cut and its rest dropped; a missing one is empty.
  read_word(&cursor, room, room_size, 0);
  read_word(&cursor, password, password_size, 0);
  return 1;
}

void* handle_client(void* arg) {
  client_slot* slot = static_cast<client_slot*>(arg);
  if (!slot) return nullptr;
  session_start(slot);
  session_serve(slot);
  session_end(slot);
  return nullptr;
}
