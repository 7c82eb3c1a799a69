// The command line and the environment: which server to reach.
#pragma once

#include <cstddef>

constexpr size_t host_text_size = 256;  // a host name or address, at most 255 characters

// What the command line asks for.
enum options_action {
  OPTIONS_RUN = 1,      // connect to host and port
  OPTIONS_HELP = 2,     // print the usage on standard output, status 0
  OPTIONS_VERSION = 3,  // print the version, status 0
};

struct client_options {
  char host[host_text_size];  // name or IPv4/IPv6 address of the server
  int port;                   // TCP port, 1 to 65535
  int action;                 // an options_action
};

// Reads "--host HOST", "--port PORT" (also "--host=HOST", "--port=PORT"),
// "--help" and "--version" from argv, over the defaults env_host and
// env_port (the values of CHAT_HOST and CHAT_PORT, or null) and those over
// 127.0.0.1 and 8888. Returns 1 with out filled; 0 with a one-line reason in
// error (error_size bytes) for an unknown option, a missing value, an empty
// or overlong host or a port that is not a number from 1 to 65535. Pure.
int parse_options(int argc, const char* const* argv, const char* env_host, const char* env_port,
                  client_options* out, char* error, size_t error_size);

// The usage text, ending in "\n".
extern const char usage_text[];
// The version line, ending in "\n".
extern const char version_text[];
