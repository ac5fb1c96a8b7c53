// Winsock 2 and WSAPoll (Windows).
#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/os.h"

namespace net::sys {

namespace {

// Winsock's codes as the errno values of the same meaning, so that texts and callers do not
// depend on the platform. Codes without such a value stay as they are.
int Translate(int wsa) {
  // A refused connect, for example, gives WSAECONNREFUSED, which becomes ECONNREFUSED and reads
  // "connection refused" in ErrorText. The Is... functions below test errno values only, so a code
  // they should recognise needs its line here.
  switch (wsa) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEINTR: return EINTR;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETRESET: return ENETRESET;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAENOTCONN: return ENOTCONN;
    // Sending after the sending side was shut down is EPIPE on POSIX.
    case WSAESHUTDOWN: return EPIPE;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEACCES: return EACCES;
    case WSAEINVAL: return EINVAL;
    case WSAENOTSOCK: return ENOTSOCK;
    // Also passes 0 through, which ConnectResult relies on for a connect that succeeded. Other
    // codes keep their Winsock number, under which ErrorText can look them up in the system's
    // messages.
    default: return wsa;
  }
}

// Winsock keeps one last error for each thread and a later call may overwrite it, so this must
// directly follow the call that failed.
int Last() { return Translate(WSAGetLastError()); }

int Result(int rc) { return rc == 0 ? 0 : Last(); }

// Both types are as wide as a pointer, so the cast loses nothing, and INVALID_SOCKET (all bits
// set) corresponds to kNoSocket, -1.
SOCKET S(Socket s) { return static_cast<SOCKET>(s); }

int ToSockAddr(const Endpoint& e, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  // Open applies the same test to choose the socket's family, so the two must stay alike; an
  // address of the other family would be refused.
  const IP ip = e.ip.Unmap();
  if (ip.is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    a->sin_addr.s_addr = htonl(ip.v4());
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(e.port);
  const auto b = ip.bytes16();
  std::memcpy(&a->sin6_addr, b.data(), 16);
  // Windows names an interface's zone by its index ("fe80::1%12").
  const std::string& z = ip.zone();
  // The length limit keeps the number within 999,999,999, so stoul cannot throw and the value fits
  // a ULONG. A zone that is not a number leaves the scope id at 0.
  if (!z.empty() && z.size() < 10 && z.find_first_not_of("0123456789") == std::string::npos) {
    a->sin6_scope_id = static_cast<ULONG>(std::stoul(z));
  }
  return sizeof(sockaddr_in6);
}


}  // namespace

Endpoint FromSockAddr(const ::sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    e.ip = IP::V4(static_cast<uint32_t>(ntohl(a->sin_addr.s_addr)));
    e.port = ntohs(a->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &a->sin6_addr, 16);
    // Writes the zone as the index, the form ToSockAddr reads back: scope id 12 gives "12". Scope
    // id 0 means no zone.
    e.ip = IP::V6(b, a->sin6_scope_id != 0 ? std::to_string(a->sin6_scope_id) : "");
    e.port = ntohs(a->sin6_port);
  }
  return e;
}

void Start() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on to use
  // Winsock before it is started.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string ErrorText(int code) {
  // The words the other platform uses for the common cases, so that a user reads the same.
  switch (code) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "software caused connection abort";
    case ETIMEDOUT: return "connection timed out";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ENETDOWN: return "network is down";
    case ENETRESET: return "connection reset by network";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case EAFNOSUPPORT: return "address family not supported by protocol";
    case ENOTCONN: return "transport endpoint is not connected";
    case EPIPE: return "broken pipe";
    case EMFILE: return "too many open files";
    case ENOBUFS: return "no buffer space available";
    case EACCES: return "permission denied";
    case EINVAL: return "invalid argument";
    case EWOULDBLOCK: return "resource temporarily unavailable";
    case EINPROGRESS: return "operation now in progress";
    case EINTR: return "interrupted system call";
    case ENOTSOCK: return "socket operation on non-socket";
    default: break;
  }
  // The table above has to come first: FormatMessage looks codes up as Windows error numbers,
  // where an errno value stands for something else. What it is meant to explain are Winsock codes
  // that Translate left as they were.
  char buf[256] = {};
  // Some system messages hold placeholders such as %1. No arguments are passed, so inserts must be
  // ignored.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  std::string s = base::SystemText(std::string_view(buf, n));
  // With no text for the code, 12345 for instance reads "error 12345".
  return s.empty() ? "error " + std::to_string(code) : s;
}

// Microsoft's C runtime gives the two names different values, so both are tested.
bool IsAgain(int code) { return code == EWOULDBLOCK || code == EAGAIN; }
bool IsInterrupted(int code) { return code == EINTR; }
// A non-blocking connect reports "would block" on Windows where POSIX says "in progress".
bool IsInProgress(int code) { return code == EWOULDBLOCK || code == EINPROGRESS; }
// Unlike on POSIX, ECONNRESET is included: Winsock's accept reports it when the peer reset the
// connection while it was still queued.
bool IsAborted(int code) { return code == ECONNABORTED || code == ECONNRESET || code == EINTR; }
bool IsOutOfResources(int code) { return code == EMFILE || code == ENOBUFS; }

int Open(const Endpoint& e, Socket* out) {
  // Every other Winsock call fails until the library is started, and this is where a socket first
  // comes from.
  Start();
  const int family = e.ip.Unmap().is4() ? AF_INET : AF_INET6;
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Last();
  // WSASocketW has no flag for this, so it is a second step, done before the caller gets the
  // socket.
  SetNonBlocking(static_cast<Socket>(s));
  *out = static_cast<Socket>(s);
  return 0;
}

int Connect(Socket s, const Endpoint& e) {
  sockaddr_storage ss;
  int len = ToSockAddr(e, &ss);
  return Result(::connect(S(s), reinterpret_cast<const sockaddr*>(&ss), len));
}

// To be asked once Poll reports the connecting socket ready. SO_ERROR holds a Winsock code here,
// hence the Translate.
int ConnectResult(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return Last();
  return Translate(err);
}

int Bind(Socket s, const Endpoint& e) {
  // Windows' SO_REUSEADDR would let a second program take a port in use; the exclusive
  // option keeps a second copy of the bridge from listening on the same port.
  BOOL one = TRUE;
  setsockopt(S(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage ss;
  int len = ToSockAddr(e, &ss);
  return Result(::bind(S(s), reinterpret_cast<const sockaddr*>(&ss), len));
}

int Listen(Socket s, int backlog) { return Result(::listen(S(s), backlog)); }

int Accept(Socket ln, Socket* out, Endpoint* peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET c = ::accept(S(ln), reinterpret_cast<sockaddr*>(&ss), &len);
  if (c == INVALID_SOCKET) return Last();
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  // Recv and Send pass no "don't wait" flag, so their promise never to wait rests on this setting.
  SetNonBlocking(static_cast<Socket>(c));
  *out = static_cast<Socket>(c);
  *peer = FromSockAddr(reinterpret_cast<const sockaddr*>(&ss));
  return 0;
}

int Recv(Socket s, std::span<uint8_t> buf, size_t* n) {
  // Winsock takes the length as an int. A span of 3 GiB would turn negative in the cast, so one
  // call moves at most 1 GiB (1,073,741,824 bytes) and *n tells how much it was.
  const int want = buf.size() > 1 << 30 ? 1 << 30 : static_cast<int>(buf.size());
  int got = ::recv(S(s), reinterpret_cast<char*>(buf.data()), want, 0);
  if (got == SOCKET_ERROR) return Last();
  *n = static_cast<size_t>(got);
  return 0;
}

int Send(Socket s, std::span<const uint8_t> data, size_t* n) {
  // The same cap as in Recv. Even below it a non-blocking send may take only part of the data, so
  // the caller goes on from *n.
  const int want = data.size() > 1 << 30 ? 1 << 30 : static_cast<int>(data.size());
  int put = ::send(S(s), reinterpret_cast<const char*>(data.data()), want, 0);
  if (put == SOCKET_ERROR) return Last();
  *n = static_cast<size_t>(put);
  return 0;
}

int SetNoDelay(Socket s, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return Result(setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v));
}

int SetKeepAlive(Socket s, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return Result(setsockopt(S(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&v), sizeof v));
}

int LocalEndpoint(Socket s, Endpoint* out) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(S(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Last();
  *out = FromSockAddr(reinterpret_cast<const sockaddr*>(&ss));
  return 0;
}

int PeerEndpoint(Socket s, Endpoint* out) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(S(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Last();
  *out = FromSockAddr(reinterpret_cast<const sockaddr*>(&ss));
  return 0;
}

int ResetOnClose(Socket s) {
  // On, with zero seconds: closesocket discards what is unsent and resets the connection.
  linger l{1, 0};
  return Result(setsockopt(S(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l));
}

void SetNonBlocking(Socket s) {
  u_long on = 1;
  ioctlsocket(S(s), FIONBIO, &on);
}

int Poll(Socket s, bool write, int64_t timeout_ns, bool* ready) {
  // A negative time would make WSAPoll wait without end, so a deadline already past must become 0,
  // a single look.
  if (timeout_ns < 0) timeout_ns = 0;
  // WSAPoll counts in milliseconds: round up so that a wait never ends before its time.
  const int64_t ms = (timeout_ns + 999'999) / 1'000'000;
  WSAPOLLFD p{};
  p.fd = S(s);
  p.events = write ? POLLWRNORM : POLLRDNORM;
  // A timeout of 1 ns has become 1 ms by now, and 1,500,000 ns has become 2 ms. The cap, about 24
  // days, keeps a larger count from turning negative as an INT.
  int rc = WSAPoll(&p, 1, static_cast<INT>(ms > 0x7fffffff ? 0x7fffffff : ms));
  if (rc == SOCKET_ERROR) return Last();
  *ready = rc > 0;
  return 0;
}

void ShutdownBoth(Socket s) { ::shutdown(S(s), SD_BOTH); }
void ShutdownWrite(Socket s) { ::shutdown(S(s), SD_SEND); }
void Close(Socket s) { ::closesocket(S(s)); }

// No pipe to poll beside a socket here: the wait looks at the listening socket in short
// slices and sees Wake between them.
Waker::Waker() { Start(); }
// Nothing to close, as a_ and b_ are not used on this platform.
Waker::~Waker() = default;
// Setting the flag is enough, since WaitReadable reads it before each slice. It is not cleared
// again, so later waits return at once.
void Waker::Wake() { woken_.store(true); }

// Returns 0 both for a connection and for a Wake, like the POSIX version.
int Waker::WaitReadable(Socket ln) {
  while (!woken_.load()) {
    bool ready = false;
    // Each slice is 50 ms, so a waiting thread notices Wake after about that long at most. A
    // longer slice would delay the closing of a listener, a shorter one would wake an idle thread
    // more often.
    if (int e = Poll(ln, false, 50'000'000, &ready); e != 0) return e;
    if (ready) return 0;
  }
  return 0;
}

}  // namespace net::sys
