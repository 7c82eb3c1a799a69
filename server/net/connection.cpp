// A connection's socket work: reading and framing, the output queue and its
// gathering writes, and the orderly close.
#include "net/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/protocol.h"
#include "config/config.h"
#include "log/log.h"
#include "net/core.h"
#include "net/worker.h"

namespace {

constexpr size_t READ_SIZE = 16384;         // one read of a peer that ends its lines
constexpr int IOV_PER_WRITE = 256;          // lines gathered into one write
constexpr int64_t DRAIN_AFTER_SHUT_MS = 250;  // reading out the peer after our end is shut
constexpr int TLS_READS_PER_TURN = 8;       // reads of bytes a TLS stream holds already

}  // namespace

connection::connection(worker& owner, unique_fd fd, uint64_t id, peer_info peer, int64_t accepted_ms)
    : owner_(owner), fd_(std::move(fd)), id_(id), peer_(std::move(peer)), accepted_ms_(accepted_ms) {}

connection::~connection() = default;

void connection::watch_events() {
  if (closed_) return;
  uint32_t events = 0;
  switch (phase_) {
    case phase::handshake:
      // A gated peer is watched for its hang-up, since one that gave up must
      // not stay; and for its first bytes until they show it is no REGISTER.
      events = !gated_ ? EPOLLIN : (no_register_ ? EPOLLRDHUP : (EPOLLIN | EPOLLRDHUP));
      break;
    case phase::session: events = intake_stopped_ ? 0u : static_cast<uint32_t>(EPOLLIN); break;
    case phase::closing: events = send_shut_ ? static_cast<uint32_t>(EPOLLIN) : 0u; break;
    case phase::authenticating:
    case phase::held: events = 0; break;
  }
  if (write_blocked_) events |= EPOLLOUT;
  if (tls_wants_read_to_write_) events |= EPOLLIN;
  if (registered_ && events == watched_) return;
  watched_ = events;
  if (!registered_) {
    registered_ = owner_.loop().watch(fd_.get(), events, this);
  } else {
    owner_.loop().rewatch(fd_.get(), events, this);
  }
}

void connection::on_io(uint32_t events) {
  if (closed_) return;
  if ((events & EPOLLOUT) || (tls_wants_read_to_write_ && (events & EPOLLIN))) {
    write_blocked_ = false;
    tls_wants_read_to_write_ = false;
    flush();
    if (closed_) return;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) == 0) return;
  switch (phase_) {
    case phase::handshake: read_handshake(events); break;
    case phase::session: read_session(); break;
    case phase::closing: drain_after_shutdown(); break;
    case phase::authenticating:
    case phase::held:
      // Nothing is read now; only a hang-up or an error reaches here, and
      // one that keeps being reported must not spin the loop.
      if (events & (EPOLLHUP | EPOLLERR)) close_now(true);
      break;
  }
}

void connection::read_session() {
  if (intake_stopped_) return;
  char buffer[READ_SIZE + 1];
  // A TLS stream may hold bytes that no readiness event will announce: they
  // are read now, a bounded number of times per turn.
  for (int round = 0; round < TLS_READS_PER_TURN; ++round) {
    // A peer that has never ended a line sends one message per receive, and
    // a message is at most one receive of SESSION_RECV_SIZE bytes.
    size_t wanted = lines_.ends_lines ? READ_SIZE : SESSION_RECV_SIZE;
    size_t got = 0;
    switch (receive(buffer, wanted, &got)) {
      case transfer::again: return;
      case transfer::failed:
      case transfer::cut: close_now(); return;
      case transfer::end: {
        // The peer's last line may lack its line end; then the peer may still
        // read what is queued for it, for a while.
        size_t limit = static_cast<size_t>(config.max_message_length);
        line_buffer_finish(&lines_, limit, take_line, this);
        close_after("", 1000);
        return;
      }
      case transfer::ok: break;
    }
    feed_lines(buffer, got);
    if (closed_ || phase_ != phase::session || !tls_ || !tls_->pending_input()) return;
  }
  // Still more inside the TLS stream: the rest comes next turn.
  worker* home = &owner_;
  uint64_t id = id_;
  loop_message again;
  again.task = [home, id] {
    if (connection* c = home->find(id)) c->read_session();
  };
  owner_.loop().post_and_wake(std::move(again));
}

void connection::feed_lines(char* bytes, size_t length) {
  size_t limit = static_cast<size_t>(config.max_message_length);
  line_buffer_feed(&lines_, bytes, length, limit, take_line, this);
}

void connection::take_line(void* context, const char* line, size_t length) {
  (void)length;
  auto* self = static_cast<connection*>(context);
  if (self->phase_ != phase::session || !self->session_ || self->dropped_) return;
  if (!line) {
    self->session_->refuse_too_long();
    return;
  }
  self->session_->handle_line(line);
}

void connection::send(std::shared_ptr<const std::string> text) {
  if (closed_ || dropped_ || send_shut_ || !text || text->empty()) return;
  if (phase_ == phase::session && queued_bytes_ + text->size() > static_cast<size_t>(config.max_send_queue)) {    drop_at_turn_end();
    return;
  }
  count_queued(static_cast<int64_t>(text->size()));
  out_.push_back(std::move(text));
  owner_.mark_dirty(this);
  if (phase_ == phase::session) owner_.note_queue(queued_bytes_);
}

// Dropped at the end of the turn: this may run inside a delivery to the
// members of a room, whose list must not change under it.
void connection::drop_at_turn_end() {
  if (dropped_ || closed_) return;
  dropped_ = true;
  out_.clear();
  out_offset_ = 0;
  count_queued(-static_cast<int64_t>(queued_bytes_));
  owner_.mark_dirty(this);
}

void connection::count_queued(int64_t bytes) {
  queued_bytes_ = static_cast<size_t>(static_cast<int64_t>(queued_bytes_) + bytes);
  owner_.count_queued(bytes);
}

void connection::drop_for_queue() {
  std::string name = session_ ? session_->name() : "";
  server_log("WARN", ("Send queue of " + name + " exceeded").c_str());
  shutdown(fd_.get(), SHUT_RDWR);
  close_now();
}

void connection::flush() {
  if (closed_) return;
  if (dropped_) {
    drop_for_queue();
    return;
  }
  if (tls_) {
    flush_tls();
  } else {
    flush_plain();
  }
  if (closed_) return;
  if (phase_ == phase::closing && out_.empty() && !send_shut_) {
    shut_sending_side();
    return;
  }
  watch_events();
}

void connection::consume_output(size_t sent) {
  count_queued(-static_cast<int64_t>(sent));
  while (sent > 0) {
    size_t rest = out_.front()->size() - out_offset_;
    if (sent < rest) {
      out_offset_ += sent;
      return;
    }
    sent -= rest;
    out_.pop_front();
    out_offset_ = 0;
  }
}

// One gathering write of the queued lines: each is sent from where it lies,
// shared with every other member that gets it.
void connection::flush_plain() {
  while (!out_.empty() && !write_blocked_) {
    iovec parts[IOV_PER_WRITE];
    int count = 0;
    for (auto it = out_.begin(); it != out_.end() && count < IOV_PER_WRITE; ++it, ++count) {
      const std::string& text = **it;
      size_t skip = count == 0 ? out_offset_ : 0;
      parts[count].iov_base = const_cast<char*>(text.data() + skip);
      parts[count].iov_len = text.size() - skip;
    }
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        write_blocked_ = true;
        return;
      }
      close_now();
      return;
    }
    consume_output(static_cast<size_t>(sent));
  }
}

void connection::close_after(const std::string& text, int linger_ms, bool quiet) {
  if (closed_) return;
  settle_answer();
  if (session_) end_session(quiet);
  if (dropped_) {
    close_now(true);
    return;
  }
  if (!text.empty()) {
    count_queued(static_cast<int64_t>(text.size()));
    out_.push_back(std::make_shared<const std::string>(text));
  }
  if (phase_ == phase::closing) return;
  phase_ = phase::closing;
  uint64_t id = id_;
  worker* home = &owner_;
  owner_.loop().at(monotonic_ms() + linger_ms, [home, id] {
    if (connection* late = home->find(id)) late->close_now(true);
  });
  if (out_.empty()) {
    shut_sending_side();
  } else {
    owner_.mark_dirty(this);
    watch_events();
  }
}

// Shutting only the sending side, then reading out what the peer still sends,
// keeps unread input from turning the close into a reset that could destroy
// the last lines before the peer has read them.
void connection::shut_sending_side() {
  send_shut_ = true;
  if (tls_) tls_->shutdown_send();
  shutdown(fd_.get(), SHUT_WR);
  watch_events();
  uint64_t id = id_;
  worker* home = &owner_;
  owner_.loop().at(monotonic_ms() + DRAIN_AFTER_SHUT_MS, [home, id] {
    if (connection* late = home->find(id)) late->close_now(true);
  });
}

void connection::drain_after_shutdown() {
  char scrap[4096];
  ssize_t got = recv(fd_.get(), scrap, sizeof scrap, 0);
  if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) return;
  close_now(true);
}

void connection::close_now(bool quiet) {
  if (closed_) return;
  settle_answer();
  if (session_) end_session(quiet);
  finish_close();
}

void connection::finish_close() {
  if (registered_) owner_.loop().unwatch(fd_.get());
  registered_ = false;
  fd_.reset();
  closed_ = true;
  count_queued(-static_cast<int64_t>(queued_bytes_));
  out_.clear();
  owner_.retire(this);
}

void connection::end_session(bool quiet) {
  if (!session_) return;
  if (quiet) {
    session_->end_quietly();
  } else {
    session_->end();
  }
  session_.reset();
}

void connection::stop_intake() {
  if (closed_ || phase_ == phase::closing) return;
  if (phase_ != phase::session) {
    close_now(true);
    return;
  }
  intake_stopped_ = true;
  watch_events();
}

void connection::finish_for_shutdown() {
  if (closed_ || phase_ != phase::session) return;
  close_after(REPLY_SHUTTING_DOWN, 1000, true);
}

void connection::handshake_expired() {
  if (phase_ == phase::handshake) close_now(true);
}
