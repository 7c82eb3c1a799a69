// Parses the client's options and its two environment variables.
#include "options.h"

#include <cstdio>
#include <cstring>

const char usage_text[] =
    "Usage: client [--host HOST] [--port PORT]\n"
    "       client --help | --version\n"
    "Connects to the chat server on HOST (a name or an IPv4 or IPv6 address;\n"
    "default 127.0.0.1) at TCP port PORT (1-65535; default 8888). The\n"
    "environment variables CHAT_HOST and CHAT_PORT change the defaults.\n";
const char version_text[] = "client 1.1\n";

namespace {

const char default_host[] = "127.0.0.1";
constexpr int default_port = 8888;

// Stores a port given as decimal digits only, 1 to 65535.
int parse_port(const char* text, int* port) {
  if (!text || !*text || strlen(text) > 5) return 0;
  int value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
  }
  if (value < 1 || value > 65535) return 0;
  *port = value;
  return 1;
}

int store_host(const char* text, char* host) {
  size_t length = text ? strlen(text) : 0;
  if (length == 0 || length >= host_text_size) return 0;
  memcpy(host, text, length + 1);
  return 1;
}

// The value of "--name VALUE" or "--name=VALUE" at argv[*i], or null when
// argv[*i] is not that option. Moves *i past a separate value; *missing is
// set when the value is absent.
const char* option_value(const char* name, int argc, const char* const* argv, int* i, int* missing) {
  const char* arg = argv[*i];
  size_t name_length = strlen(name);
  if (strncmp(arg, name, name_length) != 0) return nullptr;
  if (arg[name_length] == '=') return arg + name_length + 1;
  if (arg[name_length] != '\0') return nullptr;
  if (*i + 1 >= argc) {
    *missing = 1;
    return nullptr;
  }
  return argv[++*i];
}

}  // namespace

int parse_options(int argc, const char* const* argv, const char* env_host, const char* env_port,
                  client_options* out, char* error, size_t error_size) {
  error[0] = '\0';
  store_host(default_host, out->host);
  out->port = default_port;
  out->action = OPTIONS_RUN;
  if (env_host && *env_host && !store_host(env_host, out->host)) {
    snprintf(error, error_size, "invalid CHAT_HOST");
    return 0;
  }
  if (env_port && *env_port && !parse_port(env_port, &out->port)) {
    snprintf(error, error_size, "invalid CHAT_PORT '%s'", env_port);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    int missing = 0;
    const char* value;
    if (strcmp(argv[i], "--help") == 0) {
      out->action = OPTIONS_HELP;
    } else if (strcmp(argv[i], "--version") == 0) {
      out->action = OPTIONS_VERSION;
    } else if ((value = option_value("--host", argc, argv, &i, &missing))) {
      if (!store_host(value, out->host)) {
        snprintf(error, error_size, "invalid host");
        return 0;
      }
    } else if ((value = option_value("--port", argc, argv, &i, &missing))) {
      if (!parse_port(value, &out->port)) {
        snprintf(error, error_size, "invalid port '%s'", value);
        return 0;
      }
    } else if (missing) {
      snprintf(error, error_size, "option '%s' needs a value", argv[i]);
      return 0;
    } else {
      snprintf(error, error_size, "unknown option '%s'", argv[i]);
      return 0;
    }
  }
  return 1;
}
