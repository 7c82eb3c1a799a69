// Whom the per-address limits and the login throttle count together: one
// IPv4 address, or one IPv6 site (its first 56 bits). Pure values: callable
// from every thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t PEER_KEY_IPV6_PREFIX_BITS = 56;  // what one end site is usually given

// An IPv4 address in its IPv6-mapped form, or an IPv6 prefix with the rest
// zero; all zero for a peer of another family.
struct peer_key {
  unsigned char bytes[16] = {};

  bool operator==(const peer_key&) const = default;
};

struct peer_key_hash {
  size_t operator()(const peer_key& key) const;
};

// The key of a peer address (AF_INET or AF_INET6; an IPv4-mapped IPv6
// address is the IPv4 peer). All zero for other families or null.
peer_key peer_key_of(const sockaddr* address);

// The key of the peer of a connected socket; all zero when it has none.
peer_key peer_key_of_socket(int fd);

// The key as text: the dotted IPv4 address, or the IPv6 prefix followed by
// "/56" ("2001:db8:1:200::/56").
std::string peer_key_text(const peer_key& key);
