// The interface list from GetAdaptersAddresses (Windows).
#include "net/interfaces.h"

#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <optional>

namespace net {

namespace {

std::optional<IP> SockaddrIP(const sockaddr* sa) {
  if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) return std::nullopt;
  const IP ip = sys::FromSockAddr(sa).ip;
  return ip.is4() ? ip : IP::V6(ip.bytes16());  // the interface's address, without a zone
}

std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == 0) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only after a first try; it may grow between two calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    const bool up = a->OperStatus == IfOperStatusUp;
    const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    std::string name = Narrow(a->FriendlyName);
    if (name.empty() && a->AdapterName != nullptr) name = a->AdapterName;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      std::optional<IP> ip = SockaddrIP(u->Address.lpSockaddr);
      if (!ip) continue;
      InterfaceAddr ia;
      ia.name = name;
      ia.up = up;
      ia.loopback = loopback;
      ia.ip = *ip;
      // Every unicast address of an adapter carries its prefix length.
      ia.hasMask = true;
      out.push_back(std::move(ia));
    }
  }
  return out;
}

}  // namespace net
