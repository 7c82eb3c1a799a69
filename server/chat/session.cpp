// The client session: greeting, lobby entry, the receive loop with its
// filters and commands, and the end steps that free the slot.
#include "chat/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "chat/broadcast.h"
#include "chat/commands.h"
#include "config/config.h"
#include "common/line_buffer.h"
#include "log/log.h"
#include "chat/rooms.h"
#include "net/send_queue.h"
#include "server.h"

namespace {

constexpr size_t REPLY_SIZE = 1024;       // greeting, the leave line
constexpr size_t MOTD_LINE_SIZE = 512;    // "MOTD: " and at most 255 characters
constexpr size_t LOGGED_TEXT_SIZE = 1025; // a user's text as logged: 1024 bytes and NUL
constexpr size_t RECV_LOG_SIZE = 1124;    // "Received from": a name and 1024 bytes
constexpr int RATE_LIMIT = 60;            // counted session lines per window
constexpr time_t RATE_WINDOW_LAST = 59;   // a window is over after this many seconds
// A peer that has stopped sending may still read: what is queued for it
// gets this long to go out before the connection closes.
constexpr int LAST_REPLIES_MS = 1000;

// The command words and what they ask for.
struct command_word {
  const char* word;
  session_line_kind kind;
};
constexpr command_word command_words[] = {
    {CMD_JOIN, SESSION_JOIN}, {CMD_ROOMS, SESSION_ROOMS}, {CMD_WHO, SESSION_WHO},
    {CMD_MSG, SESSION_MSG},   {CMD_ME, SESSION_ME},
};

// Queued for the slot's writer, never sent here; a broken connection shows
// at the session's next receive.
void send_reply(client_slot* slot, const char* text) { queue_text(slot, text); }

// The greeting was queued at admission, behind the success reply.
void session_start(client_slot* slot) {

  chat_room* lobby = find_room(LOBBY_NAME, slot, nullptr);
  if (!lobby) return;
  add_client_to_room(lobby, slot);
  safe_strcpy(slot->current_room, LOBBY_NAME, sizeof slot->current_room);
  broadcast_presence(lobby, FMT_JOINED_CHAT, slot);
  if (config.motd[0] != '\0') {
    char motd[MOTD_LINE_SIZE];
    snprintf(motd, sizeof motd, FMT_MOTD, config.motd.c_str());
    send_reply(slot, motd);
  }
}

// 1 when the current rate window is full, opening a new window first once
// more than RATE_WINDOW_LAST seconds have passed since it began.
int rate_window_full(client_slot* slot) {
  time_t now = time(nullptr);
  if (now - slot->rate_window_start > RATE_WINDOW_LAST) {
    slot->message_count = 0;
    slot->rate_window_start = now;
  }
  return slot->message_count >= RATE_LIMIT;
}

// Counts a line in the current window, which rate_window_full found open.
// The first count of a window also clears the mark of its logged refusal,
// which may stem from an earlier window or an earlier user of the slot.
void rate_count(client_slot* slot) {
  if (slot->message_count == 0) slot->rate_limit_logged = 0;
  ++slot->message_count;
}

// A refused line is neither logged nor looked at: a flood then costs one
// log line per window, not one per line.
void rate_refuse(client_slot* slot) {
  if (!slot->rate_limit_logged) {
    char message[RECV_LOG_SIZE];
    snprintf(message, sizeof message, "Rate limit hit by %s", slot->username);
    server_log("WARN", message);
    slot->rate_limit_logged = 1;
  }
  send_reply(slot, REPLY_RATE_LIMIT);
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
  rate_count(slot);
  broadcast_room_message(room, text, slot);
}

// Commands count like chat lines. Those whose text reaches other users
// (a room name, a private message, an action) pass the banned-word filter
// first, on the text behind the command word; a refused one is not counted.
void session_command(client_slot* slot, session_line_kind kind, const char* text) {
  int filtered = kind == SESSION_JOIN || kind == SESSION_MSG || kind == SESSION_ME;
  if (filtered && is_word_banned(command_arguments(text))) {
    send_reply(slot, REPLY_BANNED);
    return;
  }
  rate_count(slot);
  switch (kind) {
    case SESSION_JOIN: command_join(slot, text); break;
    case SESSION_ROOMS: command_rooms(slot); break;
    case SESSION_WHO: command_who(slot); break;
    case SESSION_MSG: command_msg(slot, text); break;
    case SESSION_ME: command_me(slot, text); break;
    case SESSION_UNKNOWN: command_unknown(slot, text); break;
    case SESSION_CHAT: break;  // session_chat's
  }
}

void session_handle_line(client_slot* slot, const char* text) {
  if (rate_window_full(slot)) {
    rate_refuse(slot);
    return;
  }
  // Logged at most LOGGED_TEXT_SIZE-1 bytes, with room passwords and
  // private texts masked.
  char logged[LOGGED_TEXT_SIZE];
  command_log_form(text, logged, sizeof logged);
  char message[RECV_LOG_SIZE];
  snprintf(message, sizeof message, "Received from %s: %s", slot->username, logged);
  server_log("RECV", message);
  server_log("DEBUG", "Received message");
  console_printf("Message from %s: %s\n", slot->username, logged);

  session_line_kind kind = classify_session_line(text);
  if (kind == SESSION_CHAT) {
    session_chat(slot, text);
  } else {
    session_command(slot, kind, text);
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
  // The rest of an over-long handshake line may be the tail of a password:
  // it must never reach a room.
  if (slot->handshake_cut) line_buffer_skip_line(&lines);
  size_t limit = config.max_message_length > 0 ? static_cast<size_t>(config.max_message_length) : 0;
  for (;;) {
    ssize_t received = recv(slot->sock, buffer, SESSION_RECV_SIZE, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received == 0) line_buffer_finish(&lines, limit, session_take_line, slot);
    if (received <= 0) return;
    line_buffer_feed(&lines, buffer, static_cast<size_t>(received), limit, session_take_line, slot);
  }
}

// Its room hears of the leave first, while the slot is still a member; then
// the slot leaves every room, so no broadcast can reach it any more; what is
// queued for it goes out (bounded); its queue ends before the descriptor
// closes, so its writer is out of it;
// closing the descriptor and freeing the slot happen in one hold of the lock,
// so nobody ever sees a slot whose number may already belong to another
// connection.
void session_end(client_slot* slot) {
  server_log("DISCONNECT", slot->username);
  char farewell[REPLY_SIZE];
  snprintf(farewell, sizeof farewell, FMT_LEFT_CHAT, slot->username);
  broadcast_farewell(slot, farewell);
  remove_client_from_all_rooms(slot);
  send_queue_flush(slot, LAST_REPLIES_MS);
  send_queue_detach(slot);
  std::lock_guard<std::mutex> lock(clients_mutex);
  close(slot->sock);
  slot->gone = 0;
  slot->sock = 0;
}

}  // namespace

session_line_kind classify_session_line(const char* text) {
  if (!text || text[0] != '/') return SESSION_CHAT;
  size_t word = 0;
  while (text[word] && !is_c_space(text[word])) ++word;
  for (const command_word& command : command_words) {
    if (strlen(command.word) == word && strncmp(text, command.word, word) == 0) return command.kind;
  }
  return SESSION_UNKNOWN;
}

void* handle_client(void* arg) {
  client_slot* slot = static_cast<client_slot*>(arg);
  if (!slot) return nullptr;
  session_start(slot);
  session_serve(slot);
  session_end(slot);
  return nullptr;
}
