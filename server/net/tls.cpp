// The server's TLS certificate: the OpenSSL server context, its loading and
// checks, and the holder of the context in use.
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

struct bio_free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// A key file must never make the server wait on the terminal for a
// passphrase: this answer makes OpenSSL refuse an encrypted key instead,
// and notes in *asked (a bool, may be null) that one was wanted.
int refuse_passphrase(char*, int, int, void* asked) {
  if (asked) *static_cast<bool*>(asked) = true;
  return 0;
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// "" when path can be opened for reading, else the system's reason. OpenSSL
// reports a missing file as a chain of library errors; the system's text
// says it plainly.
std::string unreadable_reason(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return strerror(EISDIR);
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return strerror(errno);
  fclose(file);
  return "";
}

// The context's settings, before any certificate is in it.
std::unique_ptr<SSL_CTX, tls_ctx_free> new_server_ctx() {
  std::unique_ptr<SSL_CTX, tls_ctx_free> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return ctx;
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  // No resumption: the client is one process per login and keeps no
  // session, so tickets (two per TLS 1.3 handshake by default) would cost
  // an encryption and a write at every login for nothing, and a ticket key
  // would outlive the certificate that a SIGHUP replaces.
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // Partial writes and a moving buffer let the owner of an output queue
  // write the front of the queue as it stands, whatever was appended since
  // an attempt that the socket did not take. Released buffers keep an idle
  // connection at a few kilobytes instead of two 16 KiB record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
  // Read-ahead fetches a record's header and body, or several records, in
  // one read instead of two.
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_default_passwd_cb(c, refuse_passphrase);
  return ctx;
}

// The key in key_path, or nullptr with *error set to why not.
pkey_ptr read_private_key(const std::string& key_path, std::string* error) {
  bool asked = false;
  bio_ptr bio(BIO_new_file(key_path.c_str(), "r"));
  pkey_ptr key;
  if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &asked));
  if (key) return key;
  const unsigned long code = ERR_peek_error();
  const std::string reason = tls_error_reason("no key found");
  if (asked) {
    *error = "it has a passphrase, which the server cannot be given (" + reason + ")";
  } else if (ERR_GET_LIB(code) == ERR_LIB_OSSL_DECODER) {
    *error = "no private key in PEM form in it (" + reason + ")";
  } else {
    *error = reason;
  }
  return nullptr;
}

// Puts the key into ctx, which holds the certificate already. Returns "" or
// the error line.
std::string use_key(SSL_CTX* ctx, const std::string& cert_path, const std::string& key_path) {
  const std::string unreadable = unreadable_reason(key_path);
  if (!unreadable.empty()) return "Cannot read TLS key " + key_path + ": " + unreadable;
  std::string why;
  pkey_ptr key = read_private_key(key_path, &why);
  if (!key) return "Cannot load TLS key " + key_path + ": " + why;
  // Checked here rather than left to OpenSSL, which puts a key of another
  // type than the certificate's beside it instead of refusing it.
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1) {
    ERR_clear_error();
    return "TLS key " + key_path + " does not match the certificate " + cert_path;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return "Cannot use TLS key " + key_path + ": " + tls_error_reason("unusable key");
  }
  return "";
}

std::string subject_of(SSL_CTX* ctx) {
  X509* cert = SSL_CTX_get0_certificate(ctx);
  bio_ptr out(BIO_new(BIO_s_mem()));
  if (!cert || !out) return "";
  // One line, "key=value" joined by ", ", control characters escaped and
  // other text as UTF-8.
  const unsigned long flags =
      (XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, flags);
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

}  // namespace

void tls_ctx_free::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

std::string tls_error_reason(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::shared_ptr<tls_context> tls_context::load(const std::string& cert_path,
                                               const std::string& key_path, std::string* error) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, tls_ctx_free> ctx = new_server_ctx();
  if (!ctx) {
    set_error(error, "Cannot set up TLS: " + tls_error_reason("out of memory"));
    return nullptr;
  }
  const std::string unreadable = unreadable_reason(cert_path);
  if (!unreadable.empty()) {
    set_error(error, "Cannot read TLS certificate " + cert_path + ": " + unreadable);
    return nullptr;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path.c_str()) != 1) {
    set_error(error, "Cannot load TLS certificate " + cert_path + ": " +
                         tls_error_reason("no certificate found"));
    return nullptr;
  }
  const std::string key_error = use_key(ctx.get(), cert_path, key_path);
  if (!key_error.empty()) {
    set_error(error, key_error);
    return nullptr;
  }
  std::string subject = subject_of(ctx.get());
  return std::make_shared<tls_context>(key{}, std::move(ctx), std::move(subject));
}

tls_context::tls_context(key, std::unique_ptr<SSL_CTX, tls_ctx_free> ctx, std::string subject)
    : ctx_(std::move(ctx)), subject_(std::move(subject)) {}

const std::string& tls_context::subject() const { return subject_; }

SSL_CTX* tls_context::native() const { return ctx_.get(); }

std::string tls_key_permission_warning(const std::string& key_path) {
  struct stat st;
  if (stat(key_path.c_str(), &st) != 0) return "";
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "TLS key " + key_path + " is readable by group or others (mode " + mode +
         "); chmod 600 it";
}

tls_start tls_start_from_settings(const std::string& cert_path, const std::string& key_path,
                                  bool require_tls) {
  tls_start start;
  if (cert_path.empty() && key_path.empty()) {
    if (require_tls) start.error = "require_tls is set but tls_cert and tls_key are not";
    return start;
  }
  if (key_path.empty()) {
    start.error = "tls_cert is set but tls_key is not";
    return start;
  }
  if (cert_path.empty()) {
    start.error = "tls_key is set but tls_cert is not";
    return start;
  }
  start.warning = tls_key_permission_warning(key_path);
  start.context = tls_context::load(cert_path, key_path, &start.error);
  return start;
}

std::shared_ptr<const tls_context> tls_contexts::current() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return current_;
}

void tls_contexts::replace(std::shared_ptr<const tls_context> next) {
  std::shared_ptr<const tls_context> old;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    old = std::exchange(current_, std::move(next));
  }
  // old, if last, frees its OpenSSL context here, outside the lock.
}

bool tls_contexts::reload(const std::string& cert_path, const std::string& key_path,
                          std::string* error) {
  std::shared_ptr<tls_context> next = tls_context::load(cert_path, key_path, error);
  if (!next) return false;
  replace(std::move(next));
  return true;
}
