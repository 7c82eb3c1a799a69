// The failed-login throttle: owns the fixed table of recently failing peer
// addresses and decides how long each failure's answer is held back.
#include "auth/login_throttle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace {

struct throttle_entry {
  peer_key key;                                  // the address it stands for
  int in_use;                                    // 0: a free entry
  int active;                                    // answers are being held back
  int64_t failures_ms[THROTTLE_FREE_FAILURES];   // latest failures, oldest first
  int failure_count;                             // entries of failures_ms in use
  int64_t next_delay_ms;                         // hold of the next failure's answer
  int64_t last_failure_ms;                       // time of the latest failure
};

throttle_entry throttle_table[THROTTLE_TABLE_SIZE];  // all free at start

int key_equal(const peer_key* a, const peer_key* b) {
  return memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

throttle_entry* entry_find(const peer_key* key) {
  for (throttle_entry& entry : throttle_table) {
    if (entry.in_use && key_equal(&entry.key, key)) return &entry;
  }
  return nullptr;
}

// A free entry, or else the one that failed longest ago: an address that
// keeps failing stays newest, so others cannot push it out without failing
// themselves at least as often.
throttle_entry* entry_take(const peer_key* key) {
  throttle_entry* chosen = &throttle_table[0];
  for (throttle_entry& entry : throttle_table) {
    if (!entry.in_use) {
      chosen = &entry;
      break;
    }
    if (entry.last_failure_ms < chosen->last_failure_ms) chosen = &entry;
  }
  *chosen = throttle_entry {};
  chosen->key = *key;
  chosen->in_use = 1;
  return chosen;
}

// A minute without a failure ends the throttle and forgets the failures.
void entry_expire(throttle_entry* entry, int64_t now_ms) {
  if (now_ms - entry->last_failure_ms < THROTTLE_WINDOW_MS) return;
  entry->active = 0;
  entry->failure_count = 0;
}

void entry_note_failure(throttle_entry* entry, int64_t now_ms) {
  if (entry->failure_count == THROTTLE_FREE_FAILURES) {
    memmove(&entry->failures_ms[0], &entry->failures_ms[1],
            sizeof entry->failures_ms[0] * (THROTTLE_FREE_FAILURES - 1));
    --entry->failure_count;
  }
  entry->failures_ms[entry->failure_count++] = now_ms;
}

int is_mapped_ipv4(const peer_key* key) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(key->bytes, prefix, sizeof prefix) == 0;
}

}  // namespace

peer_key peer_key_of(const sockaddr* address) {
  peer_key key {};
  if (!address) return key;
  if (address->sa_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(address);
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    memcpy(&key.bytes[12], &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // One end site holds a whole /64; a mapped IPv4 peer is one address.
    size_t kept = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? 16 : 8;
    memcpy(key.bytes, &v6->sin6_addr, kept);
  }
  return key;
}

peer_key peer_key_of_socket(int fd) {
  sockaddr_storage address {};
  socklen_t size = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return peer_key {};
  return peer_key_of(reinterpret_cast<const sockaddr*>(&address));
}

void peer_key_format(const peer_key* key, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (is_mapped_ipv4(key)) {
    inet_ntop(AF_INET, &key->bytes[12], text, sizeof text);
    snprintf(out, out_size, "%s", text);
    return;
  }
  inet_ntop(AF_INET6, key->bytes, text, sizeof text);
  snprintf(out, out_size, "%s/64", text);
}

int64_t throttle_record_failure(const peer_key* key, int64_t now_ms, int* started) {
  if (started) *started = 0;
  throttle_entry* entry = entry_find(key);
  if (!entry) entry = entry_take(key);
  entry_expire(entry, now_ms);
  entry->last_failure_ms = now_ms;
  if (entry->active) {
    int64_t delay = entry->next_delay_ms;
    entry->next_delay_ms = delay * 2 < THROTTLE_MAX_DELAY_MS ? delay * 2 : THROTTLE_MAX_DELAY_MS;
    return delay;
  }
  entry_note_failure(entry, now_ms);
  if (entry->failure_count == THROTTLE_FREE_FAILURES &&
      now_ms - entry->failures_ms[0] < THROTTLE_WINDOW_MS) {
    entry->active = 1;
    entry->next_delay_ms = THROTTLE_FIRST_DELAY_MS;
    if (started) *started = 1;
  }
  return 0;
}

int throttle_is_active(const peer_key* key, int64_t now_ms) {
  const throttle_entry* entry = entry_find(key);
  return entry && entry->active && now_ms - entry->last_failure_ms < THROTTLE_WINDOW_MS;
}

void throttle_clear() {
  for (throttle_entry& entry : throttle_table) entry = throttle_entry {};
}
