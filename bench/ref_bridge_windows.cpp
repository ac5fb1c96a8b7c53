// cv-ref-bridge's sockets on Windows: Winsock 2 and one select() over the watched sockets.
// The sessions' sockets do not block (a reply that cannot go at once waits for the socket to
// be writable); a device's socket blocks, and is read only once select() says it has data.
#define FD_SETSIZE 256  // sessions, devices and the listener; before winsock2.h, which reads it
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <utility>
#include <vector>

#include "bench/ref_bridge_net.h"

namespace refnet {

namespace {

// The watched sockets, each with whether it waits to write.
std::vector<std::pair<SOCKET, bool>> watched;

// Sock is signed and SOCKET unsigned; INVALID_SOCKET has all bits set, so as a Sock it equals
// kNone.
SOCKET S(Sock s) { return static_cast<SOCKET>(s); }

void SetNoDelay(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

// Winsock takes lengths as int. A larger size is cut to 0x7fffffff, and the returned count tells
// the caller how much really went.
int Clamp(std::size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

}  // namespace

bool Start() {
  WSADATA wsa;
  // Winsock refuses the other socket calls until this has succeeded.
  return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}

Sock Listen(uint16_t port) {
  SOCKET ln = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (ln == INVALID_SOCKET) return kNone;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Network byte order: port 502 is 0x01F6 and goes out as the bytes 01 F6.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 64) != 0) {
    ::closesocket(ln);
    return kNone;
  }
  // The connection that select reported may be gone by the time of accept, which would then wait
  // if the listener blocked.
  SetNonBlocking(ln);
  return static_cast<Sock>(ln);
}

Sock Accept(Sock ln) {
  SOCKET c = ::accept(S(ln), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNone;
  // Winsock has no per-call flag like MSG_DONTWAIT, so the mode is set on the socket itself, and
  // SendNow and RecvNow rely on it.
  SetNonBlocking(c);
  SetNoDelay(c);
  return static_cast<Sock>(c);
}

Sock Connect(const char* ipv4, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) return kNone;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNone;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return kNone;
  }
  // The socket is left blocking, so that SendAll can wait for room instead of failing.
  SetNoDelay(s);
  return static_cast<Sock>(s);
}

void Close(Sock s) { ::closesocket(S(s)); }

long SendNow(Sock s, const char* data, std::size_t n) {
  int w = ::send(S(s), data, Clamp(n), 0);
  if (w != SOCKET_ERROR) return w;
  // No room in the send buffer counts as 0 bytes sent, so the caller keeps the rest and asks for
  // writability.
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void SendAll(Sock s, const char* data, std::size_t n) {
  while (n > 0) {
    int w = ::send(S(s), data, Clamp(n), 0);
    // A failure ends the sending and is not reported to the caller.
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

long RecvNow(Sock s, char* into, std::size_t n) {
  int r = ::recv(S(s), into, Clamp(n), 0);
  if (r != SOCKET_ERROR) return r;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kNothingYet : -1;
}

void Watch(Sock s) { watched.emplace_back(S(s), false); }

void WatchWrite(Sock s, bool write) {
  for (auto& [w, wantWrite] : watched) {
    if (w == S(s)) wantWrite = write;
  }
}

void Forget(Sock s) {
  // Must come before Close: a closed handle left in the list would make the next select fail.
  std::erase_if(watched, [&](const auto& w) { return w.first == S(s); });
}

int Wait(Event* evs, int max) {
  fd_set r, w;
  // select leaves only the ready sockets in its sets, so both are rebuilt from the list on each
  // call.
  FD_ZERO(&r);
  FD_ZERO(&w);
  for (const auto& [s, wantWrite] : watched) {
    FD_SET(s, &r);
    if (wantWrite) FD_SET(s, &w);
  }
  // Winsock ignores the first argument; the null timeout waits without limit. A failure is passed
  // on as no events.
  if (::select(0, &r, &w, nullptr, nullptr) <= 0) return 0;
  int n = 0;
  for (const auto& [s, wantWrite] : watched) {
    // Sockets that no longer fit in evs stay ready, and a later select marks them again.
    if (n == max) break;
    // A socket is in the write set only while it wants to write. The end of the stream also marks
    // it readable, and the receive then returns 0.
    const bool readable = FD_ISSET(s, &r) != 0, writable = wantWrite && FD_ISSET(s, &w) != 0;
    if (readable || writable) evs[n++] = {static_cast<Sock>(s), readable, writable};
  }
  return n;
}

std::array<uint8_t, 20> Sha1(std::string_view text) {
  std::array<uint8_t, 20> md{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) return md;
  if (BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) == 0) {
    // BCrypt declares its input non-const but only reads it, hence the const_cast.
    BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())), static_cast<ULONG>(text.size()), 0);
    BCryptFinishHash(h, md.data(), static_cast<ULONG>(md.size()), 0);
    BCryptDestroyHash(h);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return md;
}

}  // namespace refnet
