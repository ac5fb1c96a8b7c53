// BSD sockets and poll (Linux).
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os.h"

namespace net::sys {

namespace {

// The family is chosen by the same Unmap().is4() test as in Open, so the address built here fits
// the socket Open made for the same endpoint. Returns the length of the form that was filled in,
// which connect and bind need beside the pointer.
socklen_t ToSockAddr(const Endpoint& e, sockaddr_storage* ss) {
  // Zeroing first leaves the fields not set below, such as the IPv6 flow label and a scope id
  // without a zone, at 0.
  std::memset(ss, 0, sizeof *ss);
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
  if (!ip.zone().empty()) {
    unsigned idx = if_nametoindex(ip.zone().c_str());
    // An interface name is tried first, then a plain number: "12" with no interface of that name
    // becomes index 12. At most nine digits are taken, so the value (up to 999,999,999) fits an
    // unsigned int and stoul cannot throw. A zone that is neither leaves the scope id at 0.
    if (idx == 0 && ip.zone().find_first_not_of("0123456789") == std::string::npos && ip.zone().size() < 10) {
      idx = static_cast<unsigned>(std::stoul(ip.zone()));
    }
    a->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}


// The argument, that is the system call, is evaluated before errno is read. errno counts only
// after a failure, since a successful call need not reset it.
int Result(int rc) { return rc == 0 ? 0 : errno; }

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
    std::string zone;
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // Falls back to the number when the index no longer has a name. ToSockAddr accepts both
      // forms, so the endpoint can be turned back into a system address.
      zone = if_indextoname(a->sin6_scope_id, name) != nullptr ? std::string(name) : std::to_string(a->sin6_scope_id);
    }
    e.ip = IP::V6(b, std::move(zone));
    e.port = ntohs(a->sin6_port);
  }
  return e;
}

void Start() {}

std::string ErrorText(int code) { return base::ErrnoText(code); }

bool IsAgain(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool IsInterrupted(int code) { return code == EINTR; }
bool IsInProgress(int code) { return code == EINPROGRESS; }
// EINTR belongs here too, so an accept loop that asks only this question also retries after a
// signal.
bool IsAborted(int code) { return code == ECONNABORTED || code == EINTR; }
bool IsOutOfResources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

int Open(const Endpoint& e, Socket* out) {
  const int family = e.ip.Unmap().is4() ? AF_INET : AF_INET6;
  // Passing both flags to socket() leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  *out = fd;
  return 0;
}

// On a non-blocking socket the usual answer is EINPROGRESS. The caller then waits with Poll for
// writing and asks ConnectResult how it ended.
int Connect(Socket s, const Endpoint& e) {
  sockaddr_storage ss;
  socklen_t len = ToSockAddr(e, &ss);
  return Result(::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&ss), len));
}

int ConnectResult(Socket s) {
  // Reading SO_ERROR also clears it, so the outcome can be fetched once; a second call would
  // report 0.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int Bind(Socket s, const Endpoint& e) {
  int one = 1;
  // Lets a restarted listener take its port while old connections on it are still in TIME_WAIT;
  // without it bind would fail with EADDRINUSE.
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = ToSockAddr(e, &ss);
  return Result(::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&ss), len));
}

int Listen(Socket s, int backlog) { return Result(::listen(static_cast<int>(s), backlog)); }

int Accept(Socket ln, Socket* out, Endpoint* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // On Linux an accepted socket does not take these flags over from the listener, so they are
  // asked for here.
  int c = ::accept4(static_cast<int>(ln), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) return errno;
  *out = c;
  *peer = FromSockAddr(reinterpret_cast<const sockaddr*>(&ss));
  return 0;
}

int Recv(Socket s, std::span<uint8_t> buf, size_t* n) {
  // MSG_DONTWAIT keeps the call from waiting even on a blocking socket. Pass a non-empty buf, as a
  // zero length can also give 0 and look like the end of the stream.
  ssize_t got = ::recv(static_cast<int>(s), buf.data(), buf.size(), MSG_DONTWAIT);
  if (got < 0) return errno;
  *n = static_cast<size_t>(got);
  return 0;
}

int Send(Socket s, std::span<const uint8_t> data, size_t* n) {
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
  // default end the process. *n may be less than data.size(), and the caller sends the rest.
  ssize_t put = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (put < 0) return errno;
  *n = static_cast<size_t>(put);
  return 0;
}

int SetNoDelay(Socket s, bool on) {
  int v = on ? 1 : 0;
  return Result(setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v));
}

int SetKeepAlive(Socket s, bool on) {
  int v = on ? 1 : 0;
  return Result(setsockopt(static_cast<int>(s), SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v));
}

int LocalEndpoint(Socket s, Endpoint* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno;
  *out = FromSockAddr(reinterpret_cast<const sockaddr*>(&ss));
  return 0;
}

int PeerEndpoint(Socket s, Endpoint* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno;
  *out = FromSockAddr(reinterpret_cast<const sockaddr*>(&ss));
  return 0;
}

int ResetOnClose(Socket s) {
  // Linger on with a time of zero: close drops unsent data and sends a reset.
  linger l{1, 0};
  return Result(setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l));
}

void SetNonBlocking(Socket s) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read and kept.
  int flags = fcntl(static_cast<int>(s), F_GETFL, 0);
  if (flags >= 0) fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK);
}

int Poll(Socket s, bool write, int64_t timeout_ns, bool* ready) {
  // A deadline already past becomes a single look without waiting; ppoll would reject a negative
  // time with EINVAL.
  if (timeout_ns < 0) timeout_ns = 0;
  timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
  pollfd p{static_cast<int>(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int rc = ::ppoll(&p, 1, &ts, nullptr);
  if (rc < 0) return errno;
  *ready = rc > 0;
  return 0;
}

void ShutdownBoth(Socket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
void ShutdownWrite(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }
// Frees the descriptor number, which the system may hand out again at once. Threads still waiting
// on s should be woken with ShutdownBoth and be done with it first.
void Close(Socket s) { ::close(static_cast<int>(s)); }

// A pipe: Wake writes a byte, the waiting poll sees it beside the listening socket.
Waker::Waker() {
  int p[2];
  // Non-blocking, so that Wake cannot hang on a full pipe. On failure a_ and b_ stay -1 and the
  // destructor closes nothing.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = errno;
    return;
  }
  a_ = p[0];
  b_ = p[1];
}

Waker::~Waker() {
  if (a_ >= 0) ::close(static_cast<int>(a_));
  if (b_ >= 0) ::close(static_cast<int>(b_));
}

void Waker::Wake() {
  // The byte is never read back, so the pipe stays readable and the flag stays set: one Wake ends
  // the present wait and every later one.
  woken_.store(true);
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(b_), &b, 1);
}

// 0 does not tell a connection from a Wake. A Wake between the flag check and poll is not lost,
// because its byte is already in the pipe when poll looks.
int Waker::WaitReadable(Socket ln) {
  for (;;) {
    if (woken_.load()) return 0;
    pollfd p[2] = {{static_cast<int>(ln), POLLIN, 0}, {static_cast<int>(a_), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    return 0;
  }
}

}  // namespace net::sys
