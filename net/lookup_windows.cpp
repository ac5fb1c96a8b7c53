// The system resolver through GetAddrInfoW (Windows).
#include "net/lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "net/socket.h"

namespace net {

namespace {

std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return L"";
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The same words the other platform's resolver gives for the common cases.
std::string LookupText(int rc) {
  switch (rc) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host";
    case WSATRY_AGAIN:
      return "temporary failure in name resolution";
    default:
      return sys::ErrorText(rc);
  }
}

}  // namespace

base::Result<std::vector<IP>> SystemLookup(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    return base::Err(fmt::format("lookup {}: no such host", host));
  }
  sys::Start();
  const std::wstring wide = Widen(host);
  if (wide.empty()) return base::Err(fmt::format("lookup {}: no such host", host));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(wide.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Err(fmt::format("lookup {}: {}", host, LookupText(rc)));
  std::vector<IP> out;
  for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    const bool whole = (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) ||
                       (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6));
    if (whole) out.push_back(sys::FromSockAddr(ai->ai_addr).ip);
  }
  FreeAddrInfoW(res);
  return out;
}

}  // namespace net
