// The system resolver through getaddrinfo (Linux).
#include "net/lookup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os.h"

namespace net {

namespace {

std::string GaiText(int rc, int saved_errno) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_SYSTEM:
      return base::ErrnoText(saved_errno);
    default:
      return base::SystemText(gai_strerror(rc));
  }
}

}  // namespace

base::Result<std::vector<IP>> SystemLookup(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    return base::Err(fmt::format("lookup {}: no such host", host));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  errno = 0;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Err(fmt::format("lookup {}: {}", host, GaiText(rc, errno)));
  std::vector<IP> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(IP::V4(static_cast<uint32_t>(ntohl(a->sin_addr.s_addr))));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &a->sin6_addr, 16);
      std::string zone;
      if (a->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        zone = if_indextoname(a->sin6_scope_id, name) != nullptr ? std::string(name) : std::to_string(a->sin6_scope_id);
      }
      out.push_back(IP::V6(b, std::move(zone)));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace net
