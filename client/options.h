// The command line and the environment: which server to reach, and how.
#pragma once

#include <cstddef>

constexpr size_t host_text_size = 256;  // a host name or address, at most 255 characters
constexpr size_t path_text_size = 4096; // the --ca file's path

// What the command line asks for.
enum options_action {
  OPTIONS_RUN = 1,      // connect to host and port
  OPTIONS_HELP = 2,     // print the usage on standard output, status 0
  OPTIONS_VERSION = 3,  // print the version, status 0
};

struct client_options {
  char host[host_text_size];  // name or IPv4/IPv6 address of the server, without brackets
  int port;                   // TCP port, 1 to 65535
  int action;                 // an options_action
  bool tls;                   // connect with TLS and verify the server
  char ca_file[path_text_size];  // PEM file of trusted certificates, or empty for the system's
  bool reconnect;             // a lost connection is retried (off with --no-reconnect)
  bool timestamps;            // server lines get "HH:MM " in front (off with --no-timestamps)
};

// The environment variables that change the defaults; each may be null.
struct client_environment {
  const char* host;  // CHAT_HOST
  const char* port;  // CHAT_PORT
  const char* tls;   // CHAT_TLS: "1" turns TLS on, "0" or empty leaves it off
};

// Reads "--host HOST", "--port PORT" (also as "--host=HOST", "--port=PORT"),
// "--tls", "--ca FILE", "--no-reconnect", "--no-timestamps", "--help" and
// "--version" from argv, over the defaults in env and those over 127.0.0.1,
// 8888 and plain text. HOST may be "[v6address]", "[v6address]:PORT" or
// "name:PORT"; a port given there wins over --port wherever either stands.
// A bare IPv6 address ("::1") is taken whole. "--ca" implies nothing: it
// is used with --tls. Returns true with out filled; false with a one-line
// reason in error (error_size bytes) for an unknown option, a missing value,
// an empty or overlong host or a port that is not a number from 1 to 65535.
// Pure.
bool parse_options(int argc, const char* const* argv, const client_environment& env,
                   client_options* out, char* error, size_t error_size);

// The usage text, ending in "\n".
extern const char usage_text[];
// The version line, ending in "\n".
extern const char version_text[];
