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
#include "auth/account_requests.h"
#include "store/accounts.h"

namespace {

// The switch has no default: store_error leaves it by break and shares the final return with a
// value outside the enum, so the caller is never handed a null reply.
const char* register_reply(register_outcome outcome) {
  switch (outcome) {
    case register_outcome::registered: return REPLY_REGISTERED;
    case register_outcome::invalid_format: return REPLY_INVALID_FORMAT;
    case register_outcome::too_many: return REPLY_REGISTER_TOO_MANY;
    case register_outcome::name_taken: return REPLY_REGISTER_FAILED;
    case register_outcome::store_error: break;
  }
  return REPLY_REGISTER_ERROR;
}

// Ends the log sentence that register_checked begins with "Registration of" and the name, so each
// text must read on from there.
const char* register_outcome_text(register_outcome outcome) {
  switch (outcome) {
    case register_outcome::registered: return "succeeded";
    case register_outcome::invalid_format: return "refused: not a valid name or password";
    case register_outcome::too_many: return "refused: too many registrations from the address";
    case register_outcome::name_taken: return "refused: the name is taken or too like another";
    case register_outcome::store_error: break;
  }
  return "failed";
}

}  // namespace

// The handshake is one line: taken with its "\n" (106 bytes at most), or,
// from a peer that ends no lines, one receive of at most 105 bytes. What
// follows is kept for the session.
void connection::read_handshake(uint32_t events) {
  if (!choose_transport() || !advance_tls_handshake()) return;
  // The gate is asked before anything is consumed, since a held peer's line has to stay unread
  // until the gate opens.
  if (wait_at_gate(events)) return;
  char buffer[HANDSHAKE_RECV_SIZE + 2];
  size_t length = 0;
  // One byte more than the longest line without an end is asked for: that extra byte is either the
  // "\n" of a full line or the proof that the line runs on.
  transfer result = receive(buffer, HANDSHAKE_RECV_SIZE + 1, &length);
  if (result == transfer::again) return;
  if (result != transfer::ok) {
    close_now(true);
    return;
  }
  const char* line_end = static_cast<const char*>(memchr(buffer, '\n', length));
  // For "LOGIN a b\nhello" (15 bytes) the "\n" is at offset 9, so taken is 10, "hello" goes to
  // pending_input_ and line_length is 9. With 106 bytes and no "\n", taken is 105, one byte is
  // left over and handshake_cut_ is set; exactly 105 bytes do not count as cut.
  size_t taken = line_end ? static_cast<size_t>(line_end - buffer) + 1
                          : (length > HANDSHAKE_RECV_SIZE ? HANDSHAKE_RECV_SIZE : length);
  // These bytes have already left the transport, so they would be lost if not stored;
  // start_session feeds them to the session.
  pending_input_.assign(buffer + taken, length - taken);
  size_t line_length = line_end ? taken - 1 : taken;
  if (line_end && line_length > 0 && buffer[line_length - 1] == '\r') --line_length;
  ends_lines_ = line_end != nullptr;
  handshake_cut_ = !line_end && length > HANDSHAKE_RECV_SIZE;
  answer_handshake(std::string(buffer, line_length));
}

void connection::answer_handshake(const std::string& line) {
  pending_ticket_.reset();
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
  // Set before the job is submitted: register_checked and login_checked drop an answer that finds
  // the connection in any other phase.
  phase_ = phase::authenticating;
  watch_events();
  server_core& core = owner_.core();
  // The debt is booked before the check is queued, so the gate counts this login while its answer
  // is still outstanding. owes_answer_ remembers it for settle_answer.
  if (command == HANDSHAKE_LOGIN && core.throttle().address_is_throttled(peer_.key, monotonic_ms())) {
    core.gate().owe(peer_.key);
    owes_answer_ = true;
  }
  // The job may outlive this connection, so it carries the worker, the id and its own copies of
  // the words instead of this. The check runs on the pool; its result travels back as a task for
  // the home loop, which looks the id up again and does nothing if the connection is gone.
  worker* home = &owner_;
  uint64_t id = id_;
  peer_key address = peer_.key;
  std::string name = words.username;
  std::string password = words.password;
  auto job = [home, id, address, name, password, command, &core] {
    loop_message answer;
    if (command == HANDSHAKE_REGISTER) {
      register_decision decision = register_check(core.registrations(), address, name, password,
                                                  config.reserved_names, config.registrations_per_hour,
                                                  monotonic_ms());
      answer.task = [home, id, name, decision] {
        if (connection* c = home->find(id)) c->register_checked(name, decision);
      };
    } else {
      login_decision decision = login_check(core.throttle(), address, name, password, monotonic_ms());
      answer.task = [home, id, name, decision] {
        if (connection* c = home->find(id)) c->login_checked(name, decision);
      };
    }
    home->loop().post_and_wake(std::move(answer));
  };
  // A refused job will never post an answer, so the client is told here.
  if (!core.accounts_pool().submit(std::move(job))) close_after(REPLY_LOGIN_ERROR, 1000);
}

std::string connection::who(const std::string& name) const {
  if (!config.log_addresses) return name;
  return name + " from " + peer_.address + " port " + std::to_string(peer_.port);
}

void connection::register_checked(const std::string& name, const register_decision& decision) {
  // The connection may have moved on, for instance begun to close, while the check ran; a late
  // result is then neither logged nor answered.
  if (phase_ != phase::authenticating) return;
  std::string record = "Registration of " + who(name) + " " + register_outcome_text(decision.outcome);
  if (decision.outcome == register_outcome::store_error) {
    server_log("ERROR", (record + ": " + decision.store_reason).c_str());
  } else {
    server_log(decision.outcome == register_outcome::registered ? "INFO" : "WARN", record.c_str());
  }
  close_after(register_reply(decision.outcome), 1000);
}

// The answer goes out at once, or once the throttle's hold is over; while an
// account is throttled even a right password waits, since a quick answer
// would tell a right guess.
void connection::login_checked(const std::string& name, const login_decision& decision) {
  if (phase_ != phase::authenticating) return;
  if (decision.verdict.address_started) {
    std::string from = config.log_addresses ? peer_key_text(peer_.key) : std::string("one address");
    server_log("WARN", ("Failed logins from " + from + " are being slowed down").c_str());
  }
  if (decision.verdict.account_started) {
    server_log("WARN", ("Failed logins for " + name + " are being slowed down").c_str());
  }
  // Failures are logged before any hold begins, so the record's stamp can be earlier than the
  // client's reply.
  if (decision.result == account_result::bad_credentials) {
    server_log("WARN", ("Authentication failed for " + who(name)).c_str());
  } else if (decision.result == account_result::store_error) {
    server_log("ERROR", ("Login of " + who(name) + " failed: " + decision.store_reason).c_str());
  }
  if (decision.verdict.hold_ms <= 0) {
    finish_login(name, decision.result);
    return;
  }
  // With hold_ms 2000 at monotonic time 50000 the timer is set for 52000. The connection can end
  // in between, so the timer too finds it by id, and finish_login checks the phase once more.
  phase_ = phase::held;
  worker* home = &owner_;
  uint64_t id = id_;
  account_result result = decision.result;
  owner_.loop().at(monotonic_ms() + decision.verdict.hold_ms, [home, id, name, result] {
    if (connection* c = home->find(id)) c->finish_login(name, result);
  });
}

// Reached directly from login_checked or from its timer, hence the two accepted phases. Apart from
// ok and store_error, every result gets the authentication failure reply.
void connection::finish_login(const std::string& name, account_result result) {
  if (phase_ != phase::authenticating && phase_ != phase::held) return;
  phase_ = phase::authenticating;
  switch (result) {
    case account_result::ok: admit(name); return;
    case account_result::store_error: close_after(REPLY_LOGIN_ERROR, 1000); return;
    default: close_after(REPLY_AUTH_FAILED, 1000); return;
  }
}

// Only a REGISTER passes a closed gate: it guesses no password. A client
// sends its handshake in one piece, so fewer bytes than the command word with
// its blank count as no REGISTER.
bool connection::wait_at_gate(uint32_t events) {
  server_core& core = owner_.core();
  bool closed_gate = core.gate().is_closed_for(peer_.key, core.throttle().address_is_throttled(peer_.key, monotonic_ms()));
  if (!closed_gate) {
    gated_ = false;
    return false;
  }
  // gated_ keeps the connection from being handed to watch_gated again on each event during one
  // closed spell.
  if (!gated_) {
    gated_ = true;
    owner_.watch_gated(this);
  }
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    close_now(true);
    return true;
  }
  if (!no_register_) {
    static constexpr char WORD[] = "REGISTER ";
    char start[sizeof WORD - 1];
    size_t peeked = 0;
    if (tls_) {
      // The command is inside the TLS stream, not on the socket.
      if (tls_->peek(start, sizeof start, &peeked) == tls_stream::io::want_read && peeked == 0) return true;
    } else {
      // MSG_PEEK leaves the bytes on the socket, so the full line is still there for receive. WORD
      // is 9 characters without its NUL, and just those 9 are compared.
      ssize_t got = recv(fd_.get(), start, sizeof start, MSG_DONTWAIT | MSG_PEEK);
      peeked = got > 0 ? static_cast<size_t>(got) : 0;
    }
    if (peeked == sizeof start && memcmp(start, WORD, sizeof start) == 0) return false;
    no_register_ = true;
  }
  watch_events();
  return true;
}

// Returns false only while the gate still holds this connection; true means there is nothing left
// to wait for. On opening, no_register_ is cleared so that a later closing examines the bytes
// afresh.
bool connection::recheck_gate() {
  if (closed_ || phase_ != phase::handshake || !gated_) return true;
  server_core& core = owner_.core();
  if (core.gate().is_closed_for(peer_.key, core.throttle().address_is_throttled(peer_.key, monotonic_ms()))) {
    return false;
  }
  gated_ = false;
  no_register_ = false;
  watch_events();
  return true;
}

// Clearing the flag first makes a repeated call harmless: one owe is matched by at most one
// settle.
void connection::settle_answer() {
  if (!owes_answer_) return;
  owes_answer_ = false;
  owner_.core().gate().settle(peer_.key);
}

// Limits are tested in order: sessions per address, then those of the user directory. Each refusal
// sends its own reply and returns, so start_session runs only after all have passed.
void connection::admit(const std::string& name) {
  settle_answer();
  prepare_session_socket(fd_.get(), config.socket_send_buffer);
  session_ticket_ = address_ticket(&owner_.core().addresses(), peer_.key, address_ticket::session,
                                   config.max_sessions_per_address);
  if (!session_ticket_.holds()) {
    server_log("WARN", ("Too many connections from the address of " + who(name)).c_str());
    close_after(REPLY_TOO_MANY_CONNECTIONS, 1000);
    return;
  }
  member_ref me{id_, owner_.index(), name};
  auto status = owner_.core().world().users.admit(me, static_cast<size_t>(config.max_clients),
                                                  static_cast<size_t>(config.max_sessions_per_user));
  if (status == user_directory::admit_status::too_many_sessions) {
    server_log("WARN", ("Too many sessions for user " + who(name)).c_str());
    close_after(REPLY_TOO_MANY_SESSIONS, 1000);
    return;
  }
  if (status == user_directory::admit_status::server_full) {
    server_log("ERROR", ("Server full; " + who(name) + " is not admitted").c_str());
    close_after(REPLY_SERVER_FULL, 1000);
    return;
  }
  std::string transport = tls_ ? " (" + tls_->version() + ")" : "";
  server_log("INFO", ("Authentication successful for " + who(name) + transport).c_str());
  start_session(name);
}

// The success reply and the greeting go out as one piece, so that nothing (a
// private message, say) comes between them; then the session joins lobby.
void connection::start_session(const std::string& name) {
  phase_ = phase::session;
  char greeting[sizeof FMT_GREETING + 2 * NAME_SIZE + 64];
  snprintf(greeting, sizeof greeting, FMT_GREETING, name.c_str(), config.default_room.c_str());
  // Sent before session_->start(), so that the reply precedes whatever the session sends.
  send(std::make_shared<const std::string>(std::string(REPLY_AUTH_OK) + greeting));
  session_ = std::make_unique<session>(owner_.core().world(), owner_.members(), *this, owner_.index(), name,
                                       peer_.key);
  session_->start();
  // The buffer must be initialised before a skip is requested, and the skip requested before
  // pending_input_ is fed, or the leftover bytes would be taken as a chat line.
  line_buffer_init(&lines_, ends_lines_);
  // The rest of an over-long handshake line may be the tail of a password:
  // it must never reach a room.
  if (handshake_cut_) line_buffer_skip_line(&lines_);
  // The swap empties pending_input_ before the lines are handled. The added NUL terminates the
  // data but is not counted: "hello" makes rest 6 bytes long and 5 are passed.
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
