// The accept loop: waits for the handshakes of all pending connections at
// once, answers each through the account store, and admits users to slots.
#include "acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "accounts.h"
#include "config.h"
#include "log.h"
#include "send_queue.h"
#include "server.h"
#include "session.h"

namespace {

constexpr int MAX_PENDING = 500;               // handshakes awaited at once
constexpr int64_t HANDSHAKE_WAIT_MS = 10000;   // a peer silent this long is dropped
constexpr int64_t ACCEPT_PAUSE_MS = 100;       // rest after running out of descriptors
constexpr int ACCEPTS_PER_PASS = 64;           // so a flood cannot starve the handshakes
constexpr size_t ADDRESS_TEXT_SIZE = INET_ADDRSTRLEN;

struct pending_connection {
  int fd;               // accepted, handshake not yet received
  int64_t accepted_ms;  // monotonic time of the accept
};

pending_connection pending[MAX_PENDING];  // oldest first
int pending_count = 0;                    // entries of pending in use
int64_t accept_paused_until_ms = 0;       // listening socket left alone until then
int accepted_fd_ceiling = 0;              // above every descriptor accept has returned
int handshake_ended_line = 0;             // the handshake being answered ended in "\n"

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

// Batched writes fill the segments, so nothing waits for more to send.
void prepare_session_socket(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int admission_limit() {
  int limit = config.max_clients;
  return (limit >= 1 && limit <= MAX_CLIENTS) ? limit : MAX_CLIENTS;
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
  safe_strcpy(slot->current_room, config.default_room, sizeof slot->current_room);
  slot->is_admin = is_admin_name(slot->username) ? 1 : 0;
  slot->connected_at = time(nullptr);
  slot->message_count = 0;
  slot->rate_window_start = time(nullptr);
  slot->gone = 0;
  slot->ends_lines = handshake_ended_line;
}

// Takes a slot (with its send queue) and starts its session thread; only
// then is "Authentication successful\n" queued, under the lock, so that it
// comes before anything the session queues. A full server, or one that
// cannot start the thread, says "Server is full\n" alone. The connection is
// handed over or closed here.
void admit_client(int fd, const char* username) {
  prepare_session_socket(fd);
  int admitted = 0;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    client_slot* slot = find_free_slot();
    if (slot) {
      fill_slot(slot, fd, username);
      pthread_t thread;
      if (!send_queue_attach(slot)) {
        server_log("ERROR", "Failed to create client thread");
        slot->sock = 0;
      } else if (pthread_create(&thread, nullptr, handle_client, slot) == 0) {
        pthread_detach(thread);
        queue_line_locked(slot, REPLY_AUTH_OK, strlen(REPLY_AUTH_OK));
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
  server_log("ERROR", "Server full");
  send_reply(fd, REPLY_SERVER_FULL);
  close(fd);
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
      send_reply(fd, register_user(words.username, words.password) ? REPLY_REGISTERED
                                                                   : REPLY_REGISTER_FAILED);
      close(fd);
      return;
    case HANDSHAKE_LOGIN:
      if (!authenticate_user(words.username, words.password)) {
        server_log("WARN", "Authentication failed");
        send_reply(fd, REPLY_AUTH_FAILED);
        close(fd);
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
  pending[pending_count++] = {fd, monotonic_ms()};
}

void accept_connections(int listen_fd) {
  for (int i = 0; i < ACCEPTS_PER_PASS; ++i) {
    sockaddr_in peer {};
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
    if (fd >= accepted_fd_ceiling) accepted_fd_ceiling = fd + 1;
    char address[ADDRESS_TEXT_SIZE] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    server_log("INFO", "Client connected");
    console_printf("Client connected from %s:%d\n", address, ntohs(peer.sin_port));
    pending_add(fd);
  }
}

// Answers every pending handshake that poll found ready and drops the peers
// that stayed silent too long, keeping the rest in accept order.
void serve_pending(const pollfd* ready) {
  int64_t now = monotonic_ms();
  int kept = 0;
  for (int i = 0; i < pending_count; ++i) {
    pending_connection entry = pending[i];
    if (ready[i].revents != 0 && receive_handshake(entry.fd)) continue;
    if (now - entry.accepted_ms >= HANDSHAKE_WAIT_MS) {
      close(entry.fd);
      continue;
    }
    pending[kept++] = entry;
  }
  pending_count = kept;
}

// Until the oldest pending peer runs out of time or the accept pause ends;
// -1 (no limit) when neither is waiting.
int poll_timeout_ms(int accept_paused) {
  int64_t now = monotonic_ms();
  int limited = 0;
  int64_t wait = 0;
  if (pending_count > 0) {
    wait = pending[0].accepted_ms + HANDSHAKE_WAIT_MS - now;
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
    for (int i = 0; i < pending_count; ++i) fds[2 + i] = {pending[i].fd, POLLIN, 0};

    int timeout = poll_timeout_ms(accept_paused);
    // An interrupted poll reports nothing; the signal's byte is read next pass.
    if (poll(fds, static_cast<nfds_t>(2 + pending_count), timeout) < 0) continue;
    if (fds[0].revents != 0) return;

    serve_pending(&fds[2]);
    if (fds[1].revents != 0) accept_connections(listen_fd);
  }
}

void acceptor_shutdown_connections() {
  // Only this thread creates sockets, and it is here, so every socket below
  // the ceiling is a client connection or the listening socket, which is
  // closed next anyway. Other descriptors fail with ENOTSOCK and are untouched.
  for (int fd = 3; fd < accepted_fd_ceiling; ++fd) shutdown(fd, SHUT_RDWR);
}
