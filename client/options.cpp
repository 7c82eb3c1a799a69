// Parses the client's options and its environment variables.
#include "options.h"

#include <cstdio>
#include <cstring>

// Turns the argument list and three environment values into one client_options, and holds the help
// and version texts. parse_options lays down the built-in defaults, lets the environment overwrite
// them, then applies the arguments from left to right, so the later source wins. A port written
// with a host is the exception: it is kept apart and copied in last. The helpers check one value
// at a time; the first bad one ends the parse with false and a message, and out may then be partly
// filled.
const char usage_text[] =
    "Usage: client [--host HOST[:PORT]] [--port PORT] [--tls] [--ca FILE]\n"
    "              [--no-reconnect] [--no-timestamps]\n"
    "       client --help | --version\n"
    "Connects to the chat server on HOST (a name, an IPv4 address or an IPv6\n"
    "address in brackets, \"[::1]\"; default 127.0.0.1) at TCP port PORT\n"
    "(1-65535; default 8888; a port after the host wins).\n"
    "  --tls            encrypt the connection and verify the server's certificate\n"
    "  --ca FILE        trust the certificates in FILE (PEM) instead of the system's\n"
    "  --no-reconnect   end when the connection is lost instead of retrying\n"
    "  --no-timestamps  show server lines without the local time\n"
    "The environment variables CHAT_HOST, CHAT_PORT and CHAT_TLS=1 change the\n"
    "defaults; NO_COLOR turns colours off.\n";
const char version_text[] = "client 1.2\n";

namespace {

const char default_host[] = "127.0.0.1";
constexpr int default_port = 8888;

// Stores a port given as decimal digits only, 1 to 65535.
bool parse_port(const char* text, size_t length, int* port) {
  // Five digits at most keep value at 99999 or less, so the sum cannot overflow an int. Leading
  // zeros count as digits: "00080" gives 80, while "000080" is refused.
  if (!text || length == 0 || length > 5) return false;
  int value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool parse_port(const char* text, int* port) { return text && parse_port(text, strlen(text), port); }

// The length leaves out the NUL, so 256 bytes of room take 255 characters and refuse 256. A
// refused text leaves out untouched. Empty is refused too, which is how "[]" and ":80" fail in
// parse_host.
bool store_text(const char* text, size_t length, char* out, size_t out_size) {
  if (length == 0 || length >= out_size) return false;
  memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// Splits "[v6]", "[v6]:PORT", "name:PORT" or a plain host. *host_port is
// set (else left alone) when a port came with the host.
bool parse_host(const char* text, char* host, int* host_port, bool* port_given) {
  size_t length = strlen(text);
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    // For "[::1]:9000" close is 4 past text, so the 3 characters from text + 1 are stored: "::1".
    if (!close || !store_text(text + 1, static_cast<size_t>(close - text) - 1, host, host_text_size)) {
      return false;
    }
    if (close[1] == '\0') return true;
    if (close[1] != ':' || !parse_port(close + 2, host_port)) return false;
    *port_given = true;
    return true;
  }
  const char* colon = strchr(text, ':');
  // Two colons or more: a bare IPv6 address, which has no room for a port.
  if (colon && !strchr(colon + 1, ':')) {
    // With exactly one colon the rest must be a port: "name:9000" gives 9000, and "name:" fails
    // here on its empty port.
    if (!parse_port(colon + 1, host_port)) return false;
    *port_given = true;
    return store_text(text, static_cast<size_t>(colon - text), host, host_text_size);
  }
  return store_text(text, length, host, host_text_size);
}

// The value of "--name VALUE" or "--name=VALUE" at argv[*i], or null when
// argv[*i] is not that option. Moves *i past a separate value; *missing is
// set when the value is absent.
const char* option_value(const char* name, int argc, const char* const* argv, int* i, bool* missing) {
  const char* arg = argv[*i];
  size_t name_length = strlen(name);
  if (strncmp(arg, name, name_length) != 0) return nullptr;
  // "--host=" gives a pointer to an empty string, not null: the option still matches, and the
  // caller refuses the empty value.
  if (arg[name_length] == '=') return arg + name_length + 1;
  if (arg[name_length] != '\0') return nullptr;
  // *i stays on the option here, because parse_options names argv[i] in its message.
  if (*i + 1 >= argc) {
    *missing = true;
    return nullptr;
  }
  return argv[++*i];
}

void set_defaults(client_options* out) {
  memcpy(out->host, default_host, sizeof default_host);
  out->port = default_port;
  out->action = OPTIONS_RUN;
  out->tls = false;
  out->ca_file[0] = '\0';
  out->reconnect = true;
  out->timestamps = true;
}

// The format must hold exactly one %s; a message without a value to quote passes "" for it.
bool fail(char* error, size_t error_size, const char* format, const char* what) {
  snprintf(error, error_size, format, what);
  return false;
}

}  // namespace

bool parse_options(int argc, const char* const* argv, const client_environment& env,
                   client_options* out, char* error, size_t error_size) {
  error[0] = '\0';
  set_defaults(out);
  int host_port = 0;        // a port written with the host wins over every other
  bool host_port_given = false;
  if (env.host && *env.host && !parse_host(env.host, out->host, &host_port, &host_port_given)) {
    return fail(error, error_size, "invalid CHAT_HOST%s", "");
  }
  if (env.port && *env.port && !parse_port(env.port, &out->port)) {
    return fail(error, error_size, "invalid CHAT_PORT '%s'", env.port);
  }
  if (env.tls && *env.tls) {
    if (strcmp(env.tls, "1") != 0 && strcmp(env.tls, "0") != 0) {
      return fail(error, error_size, "invalid CHAT_TLS '%s' (1 or 0)", env.tls);
    }
    out->tls = strcmp(env.tls, "1") == 0;
  }
  for (int i = 1; i < argc; ++i) {
    bool missing = false;
    const char* value;
    if (strcmp(argv[i], "--help") == 0) {
      // Parsing goes on, so a bad option after "--help" still fails, and the last of "--help" and
      // "--version" stands.
      out->action = OPTIONS_HELP;
    } else if (strcmp(argv[i], "--version") == 0) {
      out->action = OPTIONS_VERSION;
    } else if (strcmp(argv[i], "--tls") == 0) {
      out->tls = true;
    } else if (strcmp(argv[i], "--no-reconnect") == 0) {
      out->reconnect = false;
    } else if (strcmp(argv[i], "--no-timestamps") == 0) {
      out->timestamps = false;
    } else if ((value = option_value("--host", argc, argv, &i, &missing))) {
      // A later --host replaces an earlier one, its port included.
      host_port_given = false;
      if (!*value || !parse_host(value, out->host, &host_port, &host_port_given)) {
        return fail(error, error_size, "invalid host%s", "");
      }
    } else if ((value = option_value("--port", argc, argv, &i, &missing))) {
      if (!parse_port(value, &out->port)) return fail(error, error_size, "invalid port '%s'", value);
    } else if ((value = option_value("--ca", argc, argv, &i, &missing))) {
      if (!store_text(value, strlen(value), out->ca_file, sizeof out->ca_file)) {
        return fail(error, error_size, "invalid CA file name%s", "");
      }
    } else if (missing) {
      // option_value returned null for want of a value. No other option name matches the same
      // argument, so missing is still set when the chain gets here.
      return fail(error, error_size, "option '%s' needs a value", argv[i]);
    } else {
      return fail(error, error_size, "unknown option '%s'", argv[i]);
    }
  }
  // Done after the loop so that the order of arguments does not matter: "--host b:9000 --port
  // 7000" gives 9000 either way round. With CHAT_HOST "a:9000" and "--host b --port 7000" the flag
  // was cleared, and 7000 stays.
  if (host_port_given) out->port = host_port;
  return true;
}
