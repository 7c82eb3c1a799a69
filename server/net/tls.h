// The server's TLS certificate: loading a certificate chain and its key into
// a server context, the context in use (replaced on SIGHUP), and the check of
// the key file's permissions.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>

struct tls_ctx_free {
  void operator()(SSL_CTX* ctx) const;  // SSL_CTX_free
};

// One loaded certificate chain and key as an OpenSSL server context: TLS 1.2
// at least, 1.3 preferred (the highest both sides know), OpenSSL's default
// secure ciphers in the server's order, no compression, no renegotiation, no
// session resumption (see tls.cpp). Never changed after load(), so any thread
// may start connections on it at once; a connection holds its own reference
// to the OpenSSL context and outlives a tls_context that is dropped.
class tls_context {
  struct key {};  // only load() constructs

 public:
  // Reads the PEM certificate chain at cert_path (the server's certificate
  // first, then intermediates, as an ACME client's fullchain.pem) and the
  // PEM private key at key_path, relative to the working directory or
  // absolute. A key protected by a passphrase is refused, never asked for.
  // Returns nullptr with *error (may be null) set to one line naming the
  // file and OpenSSL's or the system's reason, e.g.
  //   "Cannot read TLS certificate cert.pem: No such file or directory"
  //   "Cannot load TLS key key.pem: no start line"
  //   "TLS key key.pem does not match the certificate cert.pem"
  // Any thread; clears that thread's OpenSSL error queue.
  static std::shared_ptr<tls_context> load(const std::string& cert_path,
                                           const std::string& key_path, std::string* error);

  tls_context(key, std::unique_ptr<SSL_CTX, tls_ctx_free> ctx, std::string subject);
  tls_context(const tls_context&) = delete;
  tls_context& operator=(const tls_context&) = delete;

  // The certificate's subject on one line, e.g. "CN=localhost" or
  // "C=DE, O=Example, CN=chat.example.org" (non-ASCII as UTF-8).
  const std::string& subject() const;
  // The OpenSSL context, owned by this object; for tls_stream.
  SSL_CTX* native() const;

 private:
  std::unique_ptr<SSL_CTX, tls_ctx_free> ctx_;
  std::string subject_;
};

// "" when the key file at key_path may be read by its owner alone (or cannot
// be examined: load() then reports it), else the text of a WARN line naming
// it, e.g. "TLS key key.pem is readable by group or others (mode 0644); chmod 600 it".
// Follows symbolic links: the mode that counts is the one of the file read.
std::string tls_key_permission_warning(const std::string& key_path);

// What the TLS settings come to at start.
struct tls_start {
  std::shared_ptr<tls_context> context;  // the pair loaded; null when TLS is off
  std::string warning;                   // "" or a WARN line: the key's mode
  std::string error;                     // "" or the ERROR line that stops the start
};

// Checks the settings tls_cert (cert_path), tls_key (key_path), empty when
// not set, and require_tls together, then warns of the key's mode and loads
// the pair. Errors: one key without the other ("tls_cert is set but tls_key
// is not", or the reverse), require_tls without a certificate, and every
// error of tls_context::load(). Neither key set and require_tls off: TLS is
// off, no error. Any thread; meant for the main thread at start.
tls_start tls_start_from_settings(const std::string& cert_path, const std::string& key_path,
                                  bool require_tls);

// The context that new connections use: set at start, replaced on SIGHUP by
// the main thread, read by the event loops when they accept. Every member
// takes the internal mutex for a pointer copy only, so any thread may call
// any of them at any time; no OpenSSL work happens under the lock.
class tls_contexts {
 public:
  // The context in use; nullptr while none is set (TLS off).
  std::shared_ptr<const tls_context> current() const;
  // Makes next the context for connections accepted from now on; those
  // already started keep the one they began with.
  void replace(std::shared_ptr<const tls_context> next);
  // Loads a pair as tls_context::load() does and makes it current. On
  // failure keeps the current context, sets *error (may be null) and
  // returns false. The loading happens outside the lock.
  bool reload(const std::string& cert_path, const std::string& key_path, std::string* error);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const tls_context> current_;  // guarded by mutex_
};

// The reason of the earliest entry in this thread's OpenSSL error queue, as
// one line ("no start line", "wrong version number"), or fallback when the
// queue is empty; clears the queue.
std::string tls_error_reason(const char* fallback);
