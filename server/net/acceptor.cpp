// The accept loop: waits for the handshakes of all pending connections at
// once, answers each through the account store, and admits users to slots.
#include "net/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "store/accounts.h"
#include "config/config.h"
#include "log/log.h"
#include "auth/login_throttle.h"
#include "net/send_queue.h"
#include "server.h"
#include "chat/session.h"

namespace {

constexpr int MAX_PENDING = 500;               // handshakes awaited at once
constexpr int64_t HANDSHAKE_WAIT_MS = 10000;   // a peer silent this long is dropped
constexpr int64_t ACCEPT_PAUSE_MS = 100;       // rest after running out of descriptors
constexpr int ACCEPTS_PER_PASS = 64;           // so a flood cannot starve the handshakes
constexpr size_t ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN;
constexpr int MAX_HELD = 128;            // failure answers held back at once
constexpr int HELD_PER_ADDRESS = 2;      // of them owed to one throttled address
constexpr int KEEPALIVE_IDLE_SECONDS = 60;      // quiet this long, the peer is probed
constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;  // between unanswered probes
constexpr int KEEPALIVE_PROBES = 6;             // unanswered probes that end it

struct pending_connection {
  int fd;               // accepted, handshake not yet received
  int64_t accepted_ms;  // monotonic time of the accept
  peer_key key;         // the peer's address, as the throttle knows it
  int no_register;      // its bytes so far are no REGISTER: a gate holds it
};

// A failed LOGIN of a throttled address: its answer waits for due_ms.
struct held_answer {
  int fd;          // the connection, closed once the answer is sent
  int64_t due_ms;  // monotonic time the answer may go out
  peer_key key;    // the address it is owed to
};

pending_connection pending[MAX_PENDING];  // oldest first
int pending_count = 0;                    // entries of pending in use
held_answer held[MAX_HELD];               // in no particular order
int held_count = 0;                       // entries of held in use
int64_t accept_paused_until_ms = 0;       // listening socket left alone until then
int handshake_ended_line = 0;             // the handshake being answered ended in "\n"
int handshake_line_cut = 0;               // ... or ran on past the 105 bytes read

int64_t monotonic_ms() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A reply is small and the connection fresh, so it fits the send buffer; a
// peer that does not read must still never stall the acceptor.
void send_reply(int fd, const char* text) {
  ssize_t ignored = send(fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// A peer that vanishes without a word (power, network) would keep its slot
// for hours on a quiet connection; probes after a quiet minute free it a
// minute later. While data waits unacknowledged, retransmission gives up.
void enable_keepalive(int fd) {
  int on = 1;
  int idle = KEEPALIVE_IDLE_SECONDS;
  int interval = KEEPALIVE_INTERVAL_SECONDS;
  int probes = KEEPALIVE_PROBES;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Batched writes fill the segments, so nothing waits for more to send.
void prepare_session_socket(int fd) {
  enable_keepalive(fd);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int admission_limit() {
  int limit = config.max_clients;
  return (limit >= 1 && limit <= MAX_CLIENTS) ? limit : MAX_CLIENTS;
}

int session_cap() {
  int cap = config.max_sessions_per_user;
  return (cap >= 1 && cap <= MAX_CLIENTS) ? cap : MAX_CLIENTS;
}

// The caller holds clients_mutex. A slot still taken by a session that a
// broadcast found dead counts until that session has ended.
int user_at_session_cap(const char* username) {
  int sessions = 0;
  for (const client_slot& slot : clients) {
    sessions += slot.sock != 0 && strcmp(slot.username, username) == 0;
  }
  return sessions >= session_cap();
}

void refuse_extra_session(int fd, const char* username) {
  char message[96];
  snprintf(message, sizeof message, "Too many sessions for user %s", username);
  server_log("WARN", message);
  send_reply(fd, REPLY_TOO_MANY_SESSIONS);
  close(fd);
}

// The caller holds clients_mutex. A slot whose sock is 0 has no session left:
// the session frees it as its very last act under the lock.
client_slot* find_free_slot() {
  int taken = 0;
  for (const client_slot& slot : clients) taken += slot.sock != 0;
  if (taken >= admission_limit()) return nullptr;
  for (client_slot& slot : clients) {
    if (slot.sock == 0) return &slot;
  }
  return nullptr;
}

void fill_slot(client_slot* slot, int fd, const char* username) {
  slot->sock = fd;
  safe_strcpy(slot->username, username, sizeof slot->username);
  safe_strcpy(slot->current_room, config.default_room.c_str(), sizeof slot->current_room);
  slot->is_admin = is_admin_name(slot->username) ? 1 : 0;
  slot->connected_at = time(nullptr);
  slot->message_count = 0;
  slot->rate_window_start = time(nullptr);
  slot->gone = 0;
  slot->ends_lines = handshake_ended_line;
  slot->handshake_cut = handshake_line_cut;
}

// The success reply and the greeting, queued in one hold of the lock, so that
// nothing (a private message, say) comes between them. The caller holds
// clients_mutex.
void queue_welcome_locked(client_slot* slot) {
  char welcome[sizeof REPLY_AUTH_OK + sizeof FMT_GREETING + 2 * NAME_SIZE];
  size_t used = strlen(REPLY_AUTH_OK);
  memcpy(welcome, REPLY_AUTH_OK, used);
  snprintf(welcome + used, sizeof welcome - used, FMT_GREETING, slot->username, slot->current_room);
  queue_line_locked(slot, welcome, strlen(welcome));
}

// Takes a slot (with its send queue) and starts its session thread; only
// then is "Authentication successful\n" queued, under the lock, so that it
// comes before anything the session queues. A full server, or one that
// cannot start the thread, says "Server is full\n" alone. The connection is
// handed over or closed here.
void admit_client(int fd, const char* username) {
  prepare_session_socket(fd);
  int admitted = 0;
  int over_cap = 0;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    over_cap = user_at_session_cap(username);
    client_slot* slot = over_cap ? nullptr : find_free_slot();
    if (slot) {
      fill_slot(slot, fd, username);
      pthread_t thread;
      if (!send_queue_attach(slot)) {
        server_log("ERROR", "Failed to create client thread");
        slot->sock = 0;
      } else if (pthread_create(&thread, nullptr, handle_client, slot) == 0) {
        pthread_detach(thread);
        queue_welcome_locked(slot);
        admitted = 1;
      } else {
        server_log("ERROR", "Failed to create client thread");
        // Nothing was queued, so its writer is not in send on it.
        send_queue_detach(slot);
        slot->sock = 0;
      }
    }
  }
  if (admitted) {
    send_queue_wake();
    return;
  }
  if (over_cap) {
    refuse_extra_session(fd, username);
    return;
  }
  server_log("ERROR", "Server full");
  send_reply(fd, REPLY_SERVER_FULL);
  close(fd);
}

// A name that breaks the name rule gets the format reply; a failure other
// than a taken name is told apart, so that it is not read as one.
const char* register_reply(const handshake* words) {
  if (!is_valid_username(words->username)) return REPLY_INVALID_FORMAT;
  switch (register_user(words->username, words->password)) {
    case 1: return REPLY_REGISTERED;
    case 0: return REPLY_REGISTER_FAILED;
    default: return REPLY_REGISTER_ERROR;
  }
}

int held_for(const peer_key* key) {
  int count = 0;
  for (int i = 0; i < held_count; ++i) {
    count += memcmp(held[i].key.bytes, key->bytes, sizeof key->bytes) == 0;
  }
  return count;
}

// A throttled address whose held answers are used up is not read at all:
// were only the failures slowed, a guesser could take a missing quick answer
// for a failure and go on at the speed of the password check.
int pending_is_gated(const pending_connection* entry) {
  if (held_count == 0) return 0;
  if (held_for(&entry->key) >= HELD_PER_ADDRESS) return 1;
  return held_count == MAX_HELD && throttle_is_active(&entry->key, monotonic_ms());
}

void warn_throttle_started(const peer_key* key) {
  char address[INET6_ADDRSTRLEN + 4];
  peer_key_format(key, address, sizeof address);
  char message[128];
  snprintf(message, sizeof message, "Failed logins from %s are being slowed down", address);
  server_log("WARN", message);
}

// The reply to a failed LOGIN: at once, or held back while its address is
// throttled. The gate in front of the handshake keeps room for it in held.
void answer_failed_login(int fd) {
  peer_key key = peer_key_of_socket(fd);
  int64_t now = monotonic_ms();
  int started = 0;
  int64_t delay = throttle_record_failure(&key, now, &started);
  if (started) warn_throttle_started(&key);
  if (delay == 0) {
    send_reply(fd, REPLY_AUTH_FAILED);
    close(fd);
    return;
  }
  if (held_count == MAX_HELD) {
    // Not reached while the gate works; an early answer would undo the delay.
    close(fd);
    return;
  }
  held[held_count++] = {fd, now + delay, key};
}

// Sends every held answer that is due and forgets it.
void serve_held() {
  int64_t now = monotonic_ms();
  int kept = 0;
  for (int i = 0; i < held_count; ++i) {
    if (held[i].due_ms <= now) {
      send_reply(held[i].fd, REPLY_AUTH_FAILED);
      close(held[i].fd);
      continue;
    }
    held[kept++] = held[i];
  }
  held_count = kept;
}

void answer_handshake(int fd, const char* line) {
  handshake words;
  if (!parse_handshake(line, &words)) {
    send_reply(fd, REPLY_INVALID_FORMAT);
    close(fd);
    return;
  }
  switch (handshake_command_of(&words)) {
    case HANDSHAKE_REGISTER:
      send_reply(fd, register_reply(&words));
      close(fd);
      return;
    case HANDSHAKE_LOGIN:
      if (!authenticate_user(words.username, words.password)) {
        server_log("WARN", "Authentication failed");
        answer_failed_login(fd);
        return;
      }
      server_log("INFO", "Authentication successful");
      admit_client(fd, words.username);
      return;
    case HANDSHAKE_OTHER:
      break;
  }
  send_reply(fd, REPLY_INVALID_COMMAND);
  close(fd);
}

// The handshake is one line: taken with its "\n" (106 bytes at most), or,
// from a peer that ends no lines, one receive of at most 105 bytes. Whatever
// follows stays queued in the socket for the session. Returns 0 while
// nothing has arrived yet.
int receive_handshake(int fd) {
  char line[HANDSHAKE_RECV_SIZE + 2];
  ssize_t peeked = recv(fd, line, HANDSHAKE_RECV_SIZE + 1, MSG_DONTWAIT | MSG_PEEK);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (peeked <= 0) {
    close(fd);
    return 1;
  }
  const char* line_end = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(peeked)));
  size_t wanted = line_end ? static_cast<size_t>(line_end - line) + 1
                           : (peeked > static_cast<ssize_t>(HANDSHAKE_RECV_SIZE)
                                  ? HANDSHAKE_RECV_SIZE
                                  : static_cast<size_t>(peeked));
  ssize_t received = recv(fd, line, wanted, MSG_DONTWAIT);
  if (received != static_cast<ssize_t>(wanted)) {
    close(fd);
    return 1;
  }
  size_t length = line_end ? wanted - 1 : wanted;
  if (line_end && length > 0 && line[length - 1] == '\r') --length;
  line[length] = '\0';
  handshake_ended_line = line_end != nullptr;
  handshake_line_cut = !line_end && peeked > static_cast<ssize_t>(HANDSHAKE_RECV_SIZE);
  answer_handshake(fd, line);
  return 1;
}

void pending_add(int fd) {
  if (pending_count == MAX_PENDING) {
    // The oldest has had the longest chance to speak.
    close(pending[0].fd);
    memmove(&pending[0], &pending[1], sizeof pending[0] * (MAX_PENDING - 1));
    --pending_count;
  }
  pending[pending_count++] = {fd, monotonic_ms(), peer_key_of_socket(fd), 0};
}

void accept_connections(int listen_fd) {
  for (int i = 0; i < ACCEPTS_PER_PASS; ++i) {
    sockaddr_storage peer {};  // IPv4 or IPv6, as the listening socket is
    socklen_t peer_size = sizeof peer;
    int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (fd < 0) {
      // Out of descriptors the listening socket stays readable; resting
      // briefly keeps the loop from spinning while sessions end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ms = monotonic_ms() + ACCEPT_PAUSE_MS;
      }
      return;
    }
    char address[ADDRESS_TEXT_SIZE] = "";
    int peer_port = 0;
    if (peer.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
      peer_port = ntohs(v6->sin6_port);
    } else {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
      peer_port = ntohs(v4->sin_port);
    }
    server_log("INFO", "Client connected");
    console_printf("Client connected from %s:%d\n", address, peer_port);
    pending_add(fd);
  }
}

// A gated peer is watched for its hang-up, since one that gave up must not
// sit in the pending table, where a stream of them would crowd out others;
// and for its first bytes until they show that it is no REGISTER.
short pending_events(const pending_connection* entry) {
  if (!pending_is_gated(entry)) return POLLIN;
  return entry->no_register ? POLLRDHUP : (POLLIN | POLLRDHUP);
}

// 1 when what the peer has sent so far begins a REGISTER line. A client
// sends its handshake in one piece, so fewer bytes than the command word
// with its blank count as no REGISTER.
int sends_register(int fd) {
  static constexpr char WORD[] = "REGISTER ";
  char start[sizeof WORD - 1];
  ssize_t peeked = recv(fd, start, sizeof start, MSG_DONTWAIT | MSG_PEEK);
  return peeked == static_cast<ssize_t>(sizeof start) && memcmp(start, WORD, sizeof start) == 0;
}

// Returns 1 when the entry is done with: answered, or closed by its peer.
// A REGISTER guesses no password, so a gate never holds it.
int serve_ready_pending(pending_connection* entry, short revents) {
  if (!pending_is_gated(entry)) return receive_handshake(entry->fd);
  if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    close(entry->fd);
    return 1;
  }
  if ((revents & POLLIN) == 0 || entry->no_register) return 0;
  if (sends_register(entry->fd)) return receive_handshake(entry->fd);
  entry->no_register = 1;
  return 0;
}

// Answers every pending handshake that poll found ready and drops the peers
// that stayed silent too long, keeping the rest in accept order.
void serve_pending(const pollfd* ready) {
  int64_t now = monotonic_ms();
  int kept = 0;
  for (int i = 0; i < pending_count; ++i) {
    pending_connection entry = pending[i];
    if (ready[i].revents != 0 && serve_ready_pending(&entry, ready[i].revents)) continue;
    if (now - entry.accepted_ms >= HANDSHAKE_WAIT_MS) {
      close(entry.fd);
      continue;
    }
    pending[kept++] = entry;
  }
  pending_count = kept;
}

// Until the oldest pending peer runs out of time, a held answer is due or
// the accept pause ends; -1 (no limit) when none is waiting.
int poll_timeout_ms(int accept_paused) {
  int64_t now = monotonic_ms();
  int limited = 0;
  int64_t wait = 0;
  if (pending_count > 0) {
    wait = pending[0].accepted_ms + HANDSHAKE_WAIT_MS - now;
    limited = 1;
  }
  for (int i = 0; i < held_count; ++i) {
    int64_t rest = held[i].due_ms - now;
    if (!limited || rest < wait) wait = rest;
    limited = 1;
  }
  if (accept_paused) {
    int64_t rest = accept_paused_until_ms - now;
    if (!limited || rest < wait) wait = rest;
    limited = 1;
  }
  if (!limited) return -1;
  return wait > 0 ? static_cast<int>(wait) : 0;
}

}  // namespace

void acceptor_run(int listen_fd, int wake_fd) {
  pollfd fds[2 + MAX_PENDING];
  for (;;) {
    int accept_paused = monotonic_ms() < accept_paused_until_ms;
    fds[0] = {wake_fd, POLLIN, 0};
    fds[1] = {accept_paused ? -1 : listen_fd, POLLIN, 0};
    for (int i = 0; i < pending_count; ++i) {
      fds[2 + i] = {pending[i].fd, pending_events(&pending[i]), 0};
    }

    int timeout = poll_timeout_ms(accept_paused);
    // An interrupted poll reports nothing; the signal's byte is read next pass.
    if (poll(fds, static_cast<nfds_t>(2 + pending_count), timeout) < 0) continue;
    if (fds[0].revents != 0) return;

    serve_held();
    serve_pending(&fds[2]);
    if (fds[1].revents != 0) accept_connections(listen_fd);
  }
}

void acceptor_shutdown_connections() {
  // Only the acceptor's own tables: a descriptor number does not tell who
  // owns the socket behind it, and shutdown acts on the socket itself, so a
  // socket inherited from the parent would be cut for the parent too.
  for (int i = 0; i < pending_count; ++i) shutdown(pending[i].fd, SHUT_RDWR);
  for (int i = 0; i < held_count; ++i) shutdown(held[i].fd, SHUT_RDWR);
}
