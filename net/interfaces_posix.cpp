// The interface list from getifaddrs (Linux).
#include "net/interfaces.h"

#include "net/socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>

namespace net {

namespace {

// Walks the system's linked list once and turns each IPv4 or IPv6 entry into one record, so an
// interface with several addresses appears several times under one name.
std::optional<IP> SockaddrIP(const sockaddr* sa) {
  if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) return std::nullopt;
  const IP ip = sys::FromSockAddr(sa).ip;
  return ip.is4() ? ip : IP::V6(ip.bytes16());  // the interface's address, without a zone
}

}  // namespace

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    std::optional<IP> ip = SockaddrIP(a->ifa_addr);
    // Skips entries with a null address or another family, such as Linux's link-layer ones; an
    // interface with only those is absent from the result.
    if (!ip) continue;
    InterfaceAddr ia;
    ia.name = a->ifa_name != nullptr ? a->ifa_name : "";
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    ia.ip = *ip;
    ia.hasMask = a->ifa_netmask != nullptr;
    out.push_back(std::move(ia));
  }
  // The records own copies of the names, so none points into the freed list.
  freeifaddrs(list);
  return out;
}

}  // namespace net
