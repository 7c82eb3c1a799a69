// Admission of a connection: its handshake line, the account check on the
// pool, the throttle's held answers, and the start of its session.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/protocol.h"
#include "config/config.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/core.h"
#include "net/socket_options.h"
#include "net/worker.h"
#include "store/accounts.h"

namespace {

// The account store and the throttle are not yet safe for several threads
// at once; until they are, their callers take turns here.
std::mutex& accounts_turn() {
  static std::mutex turn;
  return turn;
}

const char* register_reply(const handshake& words) {
  if (!is_valid_username(words.username)) return REPLY_INVALID_FORMAT;
  std::lock_guard<std::mutex> lock(accounts_turn());
  switch (register_user(words.username, words.password)) {
    case 1: return REPLY_REGISTERED;
    case 0: return REPLY_REGISTER_FAILED;
    default: return REPLY_REGISTER_ERROR;
  }
}

bool check_login(const handshake& words) {
  std::lock_guard<std::mutex> lock(accounts_turn());
  return authenticate_user(words.username, words.password) == 1;
}

bool address_throttled(const peer_key& key) {
  std::lock_guard<std::mutex> lock(accounts_turn());
  return throttle_is_active(&key, monotonic_ms()) != 0;
}

void warn_throttle_started(const peer_key& key) {
  char address[INET6_ADDRSTRLEN + 8];
  peer_key_format(&key, address, sizeof address);
  server_log("WARN", (std::string("Failed logins from ") + address + " are being slowed down").c_str());
}

}  // namespace

// The handshake is one line: taken with its "\n" (106 bytes at most), or,
// from a peer that ends no lines, one receive of at most 105 bytes. What
// follows is kept for the session.
void connection::read_handshake(uint32_t events) {
  if (!choose_transport() || !advance_tls_handshake()) return;
  if (wait_at_gate(events)) return;
  char buffer[HANDSHAKE_RECV_SIZE + 2];
  size_t length = 0;
  transfer result = receive(buffer, HANDSHAKE_RECV_SIZE + 1, &length);
  if (result == transfer::again) return;
  if (result != transfer::ok) {
    close_now(true);
    return;
  }
  const char* line_end = static_cast<const char*>(memchr(buffer, '\n', length));
  size_t taken = line_end ? static_cast<size_t>(line_end - buffer) + 1
                          : (length > HANDSHAKE_RECV_SIZE ? HANDSHAKE_RECV_SIZE : length);
  pending_input_.assign(buffer + taken, length - taken);
  size_t line_length = line_end ? taken - 1 : taken;
  if (line_end && line_length > 0 && buffer[line_length - 1] == '\r') --line_length;
  ends_lines_ = line_end != nullptr;
  handshake_cut_ = !line_end && length > HANDSHAKE_RECV_SIZE;
  answer_handshake(std::string(buffer, line_length));
}

void connection::answer_handshake(const std::string& line) {
  handshake words;
  if (!parse_handshake(line.c_str(), &words)) {
    close_after(REPLY_INVALID_FORMAT, 1000);
    return;
  }
  handshake_command command = handshake_command_of(&words);
  if (command == HANDSHAKE_OTHER) {
    close_after(REPLY_INVALID_COMMAND, 1000);
    return;
  }
  phase_ = phase::authenticating;
  watch_events();
  if (command == HANDSHAKE_LOGIN && address_throttled(peer_.key)) {
    owner_.core().gate().owe(peer_.key);
    owes_answer_ = true;
  }
  worker* home = &owner_;
  uint64_t id = id_;
  owner_.core().accounts_pool().submit([home, id, words, command] {
    loop_message answer;
    if (command == HANDSHAKE_REGISTER) {
      const char* reply = register_reply(words);
      answer.task = [home, id, reply] {
        if (connection* c = home->find(id)) c->register_checked(reply);
      };
    } else {
      bool ok = check_login(words);
      std::string name = words.username;
      answer.task = [home, id, ok, name] {
        if (connection* c = home->find(id)) c->login_checked(ok, name);
      };
    }
    home->loop().post_and_wake(std::move(answer));
  });
}

void connection::register_checked(const char* reply) {
  if (phase_ != phase::authenticating) return;
  close_after(reply, 1000);
}

// A failed login's answer goes out at once, or is held back while its
// address is throttled.
void connection::login_checked(bool ok, const std::string& name) {
  if (phase_ != phase::authenticating) return;
  if (ok) {
    server_log("INFO", "Authentication successful");
    admit(name);
    return;
  }
  server_log("WARN", "Authentication failed");
  int64_t now = monotonic_ms();
  int started = 0;
  int64_t delay = 0;
  {
    std::lock_guard<std::mutex> lock(accounts_turn());
    delay = throttle_record_failure(&peer_.key, now, &started);
  }
  if (started) warn_throttle_started(peer_.key);
  if (delay == 0) {
    close_after(REPLY_AUTH_FAILED, 1000);
    return;
  }
  phase_ = phase::held;
  worker* home = &owner_;
  uint64_t id = id_;
  owner_.loop().at(now + delay, [home, id] {
    if (connection* c = home->find(id)) {
      c->phase_ = phase::authenticating;
      c->close_after(REPLY_AUTH_FAILED, 1000);
    }
  });
}

// Only a REGISTER passes a closed gate: it guesses no password. A client
// sends its handshake in one piece, so fewer bytes than the command word with
// its blank count as no REGISTER.
bool connection::wait_at_gate(uint32_t events) {
  bool closed_gate = owner_.core().gate().is_closed_for(peer_.key, address_throttled(peer_.key));
  if (!closed_gate) {
    gated_ = false;
    return false;
  }
  if (!gated_) {
    gated_ = true;
    owner_.watch_gated(this);
  }
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    close_now(true);
    return true;
  }
  // The first bytes of a TLS peer are a record, not its command.
  if (tls_) no_register_ = true;
  if (!no_register_) {
    static constexpr char WORD[] = "REGISTER ";
    char start[sizeof WORD - 1];
    ssize_t peeked = recv(fd_.get(), start, sizeof start, MSG_DONTWAIT | MSG_PEEK);
    if (peeked == static_cast<ssize_t>(sizeof start) && memcmp(start, WORD, sizeof start) == 0) return false;
    no_register_ = true;
  }
  watch_events();
  return true;
}

bool connection::recheck_gate() {
  if (closed_ || phase_ != phase::handshake || !gated_) return true;
  if (owner_.core().gate().is_closed_for(peer_.key, address_throttled(peer_.key))) return false;
  gated_ = false;
  no_register_ = false;
  watch_events();
  return true;
}

void connection::settle_answer() {
  if (!owes_answer_) return;
  owes_answer_ = false;
  owner_.core().gate().settle(peer_.key);
}

void connection::admit(const std::string& name) {
  settle_answer();
  prepare_session_socket(fd_.get(), config.socket_send_buffer);
  member_ref me{id_, owner_.index(), name};
  auto status = owner_.core().world().users.admit(me, static_cast<size_t>(config.max_clients),
                                                  static_cast<size_t>(config.max_sessions_per_user));
  if (status == user_directory::admit_status::too_many_sessions) {
    server_log("WARN", ("Too many sessions for user " + name).c_str());
    close_after(REPLY_TOO_MANY_SESSIONS, 1000);
    return;
  }
  if (status == user_directory::admit_status::server_full) {
    server_log("ERROR", "Server full");
    close_after(REPLY_SERVER_FULL, 1000);
    return;
  }
  start_session(name);
}

// The success reply and the greeting go out as one piece, so that nothing (a
// private message, say) comes between them; then the session joins lobby.
void connection::start_session(const std::string& name) {
  phase_ = phase::session;
  char greeting[sizeof FMT_GREETING + 2 * NAME_SIZE + 64];
  snprintf(greeting, sizeof greeting, FMT_GREETING, name.c_str(), config.default_room.c_str());
  send(std::make_shared<const std::string>(std::string(REPLY_AUTH_OK) + greeting));
  session_ = std::make_unique<session>(owner_.core().world(), owner_.members(), *this, owner_.index(), name);
  session_->start();
  line_buffer_init(&lines_, ends_lines_);
  // The rest of an over-long handshake line may be the tail of a password:
  // it must never reach a room.
  if (handshake_cut_) line_buffer_skip_line(&lines_);
  if (!pending_input_.empty()) {
    std::string rest;
    rest.swap(pending_input_);
    rest.push_back('\0');
    feed_lines(rest.data(), rest.size() - 1);
  }
  watch_events();
  // Lines behind the login line may wait inside the TLS stream already.
  if (tls_ && tls_->pending_input() && phase_ == phase::session) read_session();
}
