// The interface list from getifaddrs (Linux).
#include "net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>

namespace net {

namespace {

std::optional<IP> SockaddrIP(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IP::V4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IP::V6(b);
  }
  return std::nullopt;
}

}  // namespace

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    std::optional<IP> ip = SockaddrIP(a->ifa_addr);
    if (!ip) continue;
    InterfaceAddr ia;
    ia.name = a->ifa_name != nullptr ? a->ifa_name : "";
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    ia.ip = *ip;
    ia.hasMask = a->ifa_netmask != nullptr;
    out.push_back(std::move(ia));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace net
