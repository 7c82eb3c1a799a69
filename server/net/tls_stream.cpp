// One connection's TLS session: non-blocking handshake, reads and writes,
// and OpenSSL's results turned into what the connection's loop acts on.
#include "net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

void tls_ssl_free::operator()(SSL* ssl) const { SSL_free(ssl); }

tls_stream::tls_stream(const tls_context& context, int fd) : ssl_(SSL_new(context.native())) {
  if (ssl_ && SSL_set_fd(ssl_.get(), fd) == 1) {
    SSL_set_accept_state(ssl_.get());
    return;
  }
  ssl_.reset();
  failed_ = true;
  error_ = "cannot start a TLS session: " + tls_error_reason("out of memory");
}

bool tls_stream::valid() const { return ssl_ != nullptr; }

tls_stream::io tls_stream::outcome(int ret) {
  // The error queue belongs to the thread, which serves many connections:
  // what one session leaves there must not be read as another's failure,
  // hence the clear before every call and the drain after each failure.
  const int code = SSL_get_error(ssl_.get(), ret);
  switch (code) {
    case SSL_ERROR_NONE:
      return io::ok;
    case SSL_ERROR_WANT_READ:
      return io::want_read;
    case SSL_ERROR_WANT_WRITE:
      return io::want_write;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return io::closed;
    case SSL_ERROR_SYSCALL: {
      const int saved = errno;
      vanished_ = saved == 0 || saved == ECONNRESET || saved == EPIPE;
      error_ = tls_error_reason(saved != 0 ? strerror(saved) : "connection closed");
      break;
    }
    default: {
      const unsigned long first = ERR_peek_error();
      vanished_ = ERR_GET_LIB(first) == ERR_LIB_SSL &&
                  ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      error_ = tls_error_reason("TLS failure");
      break;
    }
  }
  failed_ = true;
  return io::error;
}

tls_stream::io tls_stream::handshake() {
  if (failed_) return io::error;
  if (SSL_is_init_finished(ssl_.get())) return io::ok;
  ERR_clear_error();
  errno = 0;
  return outcome(SSL_do_handshake(ssl_.get()));
}

bool tls_stream::handshake_done() const { return ssl_ && SSL_is_init_finished(ssl_.get()); }

tls_stream::io tls_stream::read(char* buffer, size_t capacity, size_t* got) {
  *got = 0;
  if (failed_) return io::error;
  if (capacity == 0) return io::ok;
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_read_ex(ssl_.get(), buffer, capacity, got);
  if (ret == 1) return io::ok;
  *got = 0;
  return outcome(ret);
}

tls_stream::io tls_stream::peek(char* buffer, size_t capacity, size_t* got) {
  *got = 0;
  if (failed_) return io::error;
  if (capacity == 0) return io::ok;
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_peek_ex(ssl_.get(), buffer, capacity, got);
  if (ret == 1) return io::ok;
  *got = 0;
  return outcome(ret);
}

tls_stream::io tls_stream::write(const char* data, size_t length, size_t* written) {
  *written = 0;
  if (failed_) return io::error;
  if (length == 0) return io::ok;
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_write_ex(ssl_.get(), data, length, written);
  if (ret == 1) return io::ok;
  *written = 0;
  return outcome(ret);
}

bool tls_stream::pending_input() const { return ssl_ && !failed_ && SSL_has_pending(ssl_.get()); }

void tls_stream::shutdown_send() {
  // After a fatal error OpenSSL forbids a close_notify; before the
  // handshake there is no session to close.
  if (failed_ || !SSL_is_init_finished(ssl_.get())) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

std::string tls_stream::version() const {
  if (!handshake_done()) return "";
  return SSL_get_version(ssl_.get());
}

const std::string& tls_stream::error_text() const { return error_; }

bool tls_stream::peer_vanished() const { return failed_ && vanished_; }
