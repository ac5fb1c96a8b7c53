// The system resolver through getaddrinfo (Linux).
#include "net/lookup.h"

#include "net/socket.h"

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
    const bool whole = (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) ||
                       (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6));
    if (whole) out.push_back(sys::FromSockAddr(ai->ai_addr).ip);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace net
