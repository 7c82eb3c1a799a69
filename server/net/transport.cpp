// A connection's byte transport: plain sends and receives, or TLS over the
// same socket when the peer's first byte opens a TLS handshake.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/core.h"
#include "net/tls_sniff.h"
#include "net/worker.h"

connection::transfer connection::receive(char* buffer, size_t capacity, size_t* got) {
  *got = 0;
  if (!tls_) {
    ssize_t n = recv(fd_.get(), buffer, capacity, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return transfer::ok;
    }
    if (n == 0) return transfer::end;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? transfer::again : transfer::failed;
  }
  switch (tls_->read(buffer, capacity, got)) {
    case tls_stream::io::ok: return transfer::ok;
    case tls_stream::io::want_read: return transfer::again;
    case tls_stream::io::want_write:
      write_blocked_ = true;
      watch_events();
      return transfer::again;
    case tls_stream::io::closed: return transfer::end;
    case tls_stream::io::error: break;
  }
  // An end without a close_notify may be someone on the path cutting the
  // stream: an unfinished last line is then no line.
  return tls_->peer_vanished() ? transfer::cut : transfer::failed;
}

// Looks at the first byte once it is there: a TLS handshake gets a TLS
// stream; plain text stays plain, unless the server requires TLS. Returns
// false while the connection must wait (or has closed).
bool connection::choose_transport() {
  if (transport_known_) return true;
  connection_kind kind = connection_kind_peek(fd_.get());
  if (kind == connection_kind::undecided) return false;
  auto context = owner_.core().tls().current();
  if (kind == connection_kind::tls && context) {
    tls_ = std::make_unique<tls_stream>(*context, fd_.get());
  } else if (config.require_tls) {
    transport_known_ = true;
    close_after(REPLY_TLS_REQUIRED, 1000);
    return false;
  }
  transport_known_ = true;
  return true;
}

// Carries the TLS handshake on; true once it is done and lines may be read.
bool connection::advance_tls_handshake() {
  if (!tls_ || tls_->handshake_done()) return true;
  switch (tls_->handshake()) {
    case tls_stream::io::ok: return true;
    case tls_stream::io::want_read: return false;
    case tls_stream::io::want_write:
      write_blocked_ = true;
      watch_events();
      return false;
    case tls_stream::io::closed:
    case tls_stream::io::error: break;
  }
  close_now(true);
  return false;
}

// The queued lines are copied into one buffer of up to a record's size, so
// that each record carries as many of them as there are.
void connection::flush_tls() {
  if (!tls_->handshake_done()) return;
  std::string& scratch = owner_.tls_scratch();
  while (!out_.empty() && !write_blocked_ && !tls_wants_read_to_write_) {
    scratch.clear();
    size_t skip = out_offset_;
    for (const auto& text : out_) {
      size_t take = std::min(text->size() - skip, TLS_RECORD_PLAINTEXT - scratch.size());
      scratch.append(*text, skip, take);
      skip = 0;
      if (scratch.size() == TLS_RECORD_PLAINTEXT) break;
    }
    size_t written = 0;
    tls_stream::io result = tls_->write(scratch.data(), scratch.size(), &written);
    if (written > 0) consume_output(written);
    switch (result) {
      case tls_stream::io::ok: break;
      case tls_stream::io::want_write: write_blocked_ = true; return;
      case tls_stream::io::want_read: tls_wants_read_to_write_ = true; return;
      case tls_stream::io::closed:
      case tls_stream::io::error: close_now(); return;
    }
  }
}
