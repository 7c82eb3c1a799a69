// Peer keys: an address cut to the part that one user is taken to control.
#include "limits/peer_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace {

bool is_mapped_ipv4(const peer_key& key) {
  static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(key.bytes, prefix, sizeof prefix) == 0;
}

}  // namespace

// Hashes all 16 bytes, the same ones operator== compares, so equal keys get equal hashes.
size_t peer_key_hash::operator()(const peer_key& key) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes));
}

peer_key peer_key_of(const sockaddr* address) {
  peer_key key;
  if (!address) return key;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    memcpy(&key.bytes[12], &v4->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    // A mapped IPv4 peer is one address; an IPv6 site holds a whole prefix.
    const size_t kept = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? 16 : PEER_KEY_IPV6_PREFIX_BITS / 8;
    // Copies 16 bytes or 56 / 8 = 7; the others stay zero from the initializer. So
    // 2001:db8:1:2ff::1 and 2001:db8:1:201::5 both give 2001:db8:1:200::.
    memcpy(key.bytes, &v6->sin6_addr, kept);
  }
  return key;
}

peer_key peer_key_of_socket(int fd) {
  // Has room for either address family, whichever the socket uses.
  sockaddr_storage address {};
  socklen_t size = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return peer_key {};
  return peer_key_of(reinterpret_cast<const sockaddr*>(&address));
}

std::string peer_key_text(const peer_key& key) {
  char text[INET6_ADDRSTRLEN] = "";
  // Tested first because both kinds of key share one byte layout, and only the prefix tells them
  // apart.
  if (is_mapped_ipv4(key)) {
    inet_ntop(AF_INET, &key.bytes[12], text, sizeof text);
    return text;
  }
  inet_ntop(AF_INET6, key.bytes, text, sizeof text);
  return std::string(text) + "/56";
}
