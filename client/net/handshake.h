// The one handshake exchange on a link: a LOGIN or REGISTER line and its
// reply line, bounded in time. Used by the dialogue and by the reconnect,
// on the client's one thread; the caller owns the link and the credentials.
#pragma once

#include <string>

#include "net/link.h"

// How long the server may take to answer the handshake.
constexpr int handshake_timeout_ms = 10000;

// The name and password digest of this run, held in memory only; the
// digest is wiped when the holder goes.
struct run_credentials {
  std::string name;
  std::string digest;  // SHA-256 of the password, lowercase hexadecimal
  run_credentials() = default;
  run_credentials(const run_credentials&) = delete;
  run_credentials& operator=(const run_credentials&) = delete;
  ~run_credentials();
  void wipe();
};

enum class reply_kind {
  line,     // a reply line came (or a text the server closed behind)
  closed,   // the server closed or failed without a word
  timeout,  // nothing whole within handshake_timeout_ms
};

// The first lines that decide a handshake.
bool reply_accepts_login(const std::string& reply);     // "Authentication successful"
bool reply_accepts_register(const std::string& reply);  // "Registration successful..."
bool reply_refuses_register(const std::string& reply);  // "Registration failed..."
bool reply_refuses_password(const std::string& reply);  // "Authentication failed..."
bool reply_is_session_limit(const std::string& reply);  // "Too many sessions..."

// Queues "COMMAND NAME DIGEST" on link, sends it and waits for the reply
// line, which goes to reply without its line end (a "\r" before it is
// dropped too); whatever came behind it, the session's first bytes, goes
// to early. Bytes the link received before (a server that spoke first) are
// passed in early and count as the start of the reply.
reply_kind exchange_handshake(server_link& link, bool registering, const run_credentials& who,
                              const link_waiter& wait, std::string& reply, std::string& early);

// Reads what a connection left idle has received. Returns false when it has
// ended (the server gave up waiting for the handshake); bytes it sent stay
// in early.
bool link_still_open(server_link& link, std::string& early);
