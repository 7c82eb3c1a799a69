// One client connection: its socket, the framing of what it sends, its
// output queue and, once admitted, its session. Owned by one worker and used
// by that worker's loop thread alone, from accept to close.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "auth/account_requests.h"
#include "limits/address_limits.h"
#include "limits/peer_key.h"
#include "chat/session.h"
#include "common/line_buffer.h"
#include "net/event_loop.h"
#include "net/tls_stream.h"
#include "net/unique_fd.h"

class worker;

// What the accept saw of the peer.
struct peer_info {
  std::string address;  // numeric, as text
  int port = 0;
  peer_key key {};      // the address as the throttle and the limits key it
};

class connection final : public io_handler, public session_output {
 public:
  enum class phase {
    handshake,       // waiting for the login line (10 s from accept)
    authenticating,  // the account pool checks it; nothing is read meanwhile
    held,            // a failed login whose answer waits for the throttle
    session,         // admitted
    closing,         // what is queued goes out, then it closes
  };

  connection(worker& owner, unique_fd fd, uint64_t id, peer_info peer, int64_t accepted_ms);
  ~connection() override;

  void on_io(uint32_t events) override;
  void send(std::shared_ptr<const std::string> text) override;
  uint64_t id() const override { return id_; }

  phase state() const { return phase_; }
  int fd() const { return fd_.get(); }
  const peer_info& peer() const { return peer_; }
  int64_t accepted_ms() const { return accepted_ms_; }
  size_t queued_bytes() const { return queued_bytes_; }
  bool has_output() const { return !out_.empty(); }
  bool is_tls() const { return tls_ != nullptr; }
  // Its session while it has one (admitted and not ended), else null.
  session* chat_session() { return session_.get(); }

  // Writes what is queued in one gathering write; waits for the socket to
  // take more when it is full. Called at the end of the loop's turn.
  void flush();

  // Sends text (if any) and then closes in order: what is queued goes out
  // (at most linger_ms), the sending side is shut, what the peer still sends
  // is read briefly and dropped, then the descriptor closes. A session ends
  // first, with its farewell unless quiet.
  void close_after(const std::string& text, int linger_ms, bool quiet = false);
  // Closes at once; a session ends first (with its farewell unless quiet).
  void close_now(bool quiet = false);

  // Admission, answered by the account pool on this loop's thread.
  void login_checked(const std::string& name, const login_decision& decision);
  void register_checked(const std::string& name, const register_decision& decision);
  // Keeps the count of its pending handshake, taken for its address when it
  // was accepted, until the handshake is answered or it closes.
  void hold_pending_ticket(address_ticket ticket) { pending_ticket_ = std::move(ticket); }

  // The whole output budget is used up and this is the largest queue: the
  // member is dropped at the end of the turn, as if its own queue were full.
  void drop_at_turn_end();

  // Server shutdown: stop reading, queue the last line, close in order.
  void stop_intake();
  void finish_for_shutdown();

  // The handshake time-out fired.
  void handshake_expired();

  // Tells epoll what this connection waits for in its phase.
  void watch_events();
  // A gated handshake looks at the gate again; true once it may be read.
  bool recheck_gate();

 private:
  // The byte transport: plain recv/send, or the TLS stream once the first
  // byte asked for it.
  enum class transfer { ok, again, end, cut, failed };
  transfer receive(char* buffer, size_t capacity, size_t* got);
  transfer transmit(const char* data, size_t length, size_t* written);
  bool choose_transport();
  bool advance_tls_handshake();
  void flush_plain();
  void flush_tls();
  void consume_output(size_t sent);

  void read_handshake(uint32_t events);
  bool wait_at_gate(uint32_t events);
  void settle_answer();
  void read_session();
  void answer_handshake(const std::string& line);
  void admit(const std::string& name);
  void finish_login(const std::string& name, account_result result);
  // A user as the log names it: with its address when log_addresses is on.
  std::string who(const std::string& name) const;
  void start_session(const std::string& name);
  void feed_lines(char* bytes, size_t length);
  void end_session(bool quiet);
  void finish_close();
  void count_queued(int64_t bytes);
  void shut_sending_side();
  void drop_for_queue();
  void drain_after_shutdown();
  static void take_line(void* context, const char* line, size_t length);

  worker& owner_;
  unique_fd fd_;
  const uint64_t id_;
  const peer_info peer_;
  const int64_t accepted_ms_;
  phase phase_ = phase::handshake;
  uint32_t watched_ = 0;            // the events epoll reports now

  std::string pending_input_;       // bytes behind the handshake line, for the session
  bool ends_lines_ = false;         // the handshake ended in "\n"
  bool handshake_cut_ = false;      // the handshake ran past its 105 bytes
  line_buffer lines_ {};
  std::unique_ptr<session> session_;
  address_ticket pending_ticket_;    // counts while its handshake is unanswered
  address_ticket session_ticket_;    // counts while its session lasts
  std::unique_ptr<tls_stream> tls_;  // set when the peer opened with a TLS handshake
  bool transport_known_ = false;     // the first byte has been looked at
  bool tls_wants_read_to_write_ = false;  // a TLS write waits for the socket to be readable

  std::deque<std::shared_ptr<const std::string>> out_;  // queued lines, oldest first
  size_t out_offset_ = 0;           // bytes of out_.front() written already
  size_t queued_bytes_ = 0;         // bytes in out_ not written yet
  bool dirty_ = false;              // on the worker's list of connections to flush
  bool write_blocked_ = false;      // the socket took less than offered: wait for EPOLLOUT
  bool send_shut_ = false;          // the sending side is shut; reading out the rest
  bool closed_ = false;             // the descriptor is closed; freed at the turn's end
  bool dropped_ = false;            // its queue passed the limit: it is dropped at the turn's end
  bool registered_ = false;         // the descriptor is in the loop's epoll set
  bool intake_stopped_ = false;     // shutdown: nothing more is read
  bool gated_ = false;              // its address is owed answers: it waits unread
  bool no_register_ = false;        // gated, and its first bytes are no REGISTER
  bool owes_answer_ = false;        // counted in the gate until its answer goes out
  int64_t close_deadline_ms_ = 0;   // closing: when it closes whatever is left

  friend class worker;
};
