// Server settings: the forms of the address-like values, and the settings
// that must agree with each other before the server may start.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "common/protocol.h"
#include "config/config.h"
#include "config/config_values.h"

namespace {

constexpr char NATS_SCHEME[] = "nats://";
constexpr size_t HOST_NAME_LENGTH = 253;  // the longest DNS name

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_nocase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    if (ascii_lower(*text) != ascii_lower(*prefix)) return false;
  }
  return true;
}

bool is_host_name(const std::string& host) {
  if (host.empty() || host.size() > HOST_NAME_LENGTH) return false;
  for (char c : host) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

// One nats://HOST:PORT.
bool is_cluster_server(const std::string& piece) {
  if (piece.compare(0, sizeof NATS_SCHEME - 1, NATS_SCHEME) != 0) return false;
  const std::string rest = piece.substr(sizeof NATS_SCHEME - 1);
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || !is_port(rest.substr(colon + 1))) return false;
  const std::string host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr scratch {};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &scratch) == 1;
  }
  return is_host_name(host);
}

// A "password" keyword: at the start or after a blank, '?' or '&', then
// optional blanks and '='.
bool has_password_keyword(const char* url) {
  static constexpr char keyword[] = "password";
  for (const char* at = url; *at; ++at) {
    const bool word_start = (at == url) || is_c_space(at[-1]) || at[-1] == '?' || at[-1] == '&';
    if (!word_start || !starts_with_nocase(at, keyword)) continue;
    const char* after = at + sizeof keyword - 1;
    while (is_c_space(*after)) ++after;
    if (*after == '=') return true;
  }
  return false;
}

// postgresql://user:secret@host/db: a ':' in what precedes the last '@' of
// the part before the path.
bool has_uri_password(const char* url) {
  const char* authority = nullptr;
  if (starts_with_nocase(url, "postgresql://")) authority = url + strlen("postgresql://");
  else if (starts_with_nocase(url, "postgres://")) authority = url + strlen("postgres://");
  else return false;
  const std::string part(authority, strcspn(authority, "/?#"));
  const size_t at = part.rfind('@');
  return at != std::string::npos && part.find(':') < at;
}

bool fail(std::string* error, const char* message) {
  if (error) *error = std::string("server.conf: ") + message;
  return false;
}

}  // namespace

bool is_numeric_address(const char* text) {
  in6_addr scratch {};
  return inet_pton(AF_INET, text, &scratch) == 1 || inet_pton(AF_INET6, text, &scratch) == 1;
}

bool is_cluster_url(const char* text) {
  const std::string url(text);
  size_t start = 0;
  for (;;) {
    const size_t comma = url.find(',', start);
    if (!is_cluster_server(url.substr(start, comma - start))) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool is_node_name(const char* text) {
  const size_t length = strnlen(text, NODE_NAME_LENGTH + 1);
  if (length == 0 || length > NODE_NAME_LENGTH) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!is_ascii_alnum(text[i]) && text[i] != '.' && text[i] != '-' && text[i] != '_') return false;
  }
  return true;
}

bool holds_clear_password(const char* url) { return has_password_keyword(url) || has_uri_password(url); }

bool config_check_start(std::string* error) {
  if (!config.cluster_url.empty() && !is_cluster_url(config.cluster_url.c_str())) {
    return fail(error, "cluster_url is not nats://HOST:PORT[,nats://HOST:PORT...]");
  }
  if (!config.tls_cert.empty() && config.tls_key.empty()) return fail(error, "tls_cert is set but tls_key is not");
  if (config.tls_cert.empty() && !config.tls_key.empty()) return fail(error, "tls_key is set but tls_cert is not");
  if (config.require_tls && config.tls_cert.empty()) {
    return fail(error, "require_tls is on but no tls_cert and tls_key are set");
  }
  if (config.store == store_kind::postgresql && config.postgresql_url.empty()) {
    return fail(error, "store is postgresql but postgresql_url is not set");
  }
  // The password belongs in the file that PGPASSFILE names (or ~/.pgpass),
  // readable by the server's user alone, not in a settings file that is
  // copied around and shown in reports.
  if (holds_clear_password(config.postgresql_url.c_str())) {
    return fail(error, "postgresql_url holds a password; put it in the file that PGPASSFILE names instead");
  }
  if (!config.cluster_url.empty() && config.store == store_kind::sqlite) {
    return fail(error, "cluster_url is set but store is sqlite; the nodes of a cluster share one postgresql store");
  }
  return true;
}
