// cv-ref-bridge's sockets on Linux: one epoll set. Sockets stay blocking; every call that must
// not wait says so with MSG_DONTWAIT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "bench/ref_bridge_net.h"

namespace refnet {

namespace {

// Set by Start, which must run before Watch, WatchWrite, Forget or Wait.
int epfd = -1;

int Fd(Sock s) { return static_cast<int>(s); }

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool Start() {
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  return epfd >= 0;
}

Sock Listen(uint16_t port) {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln, 64) != 0) {
    ::close(ln);
    return kNone;
  }
  return ln;
}

Sock Accept(Sock ln) {
  int c = ::accept4(Fd(ln), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return kNone;
  SetNoDelay(c);
  return c;
}

Sock Connect(const char* ipv4, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) return kNone;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return kNone;
  }
  SetNoDelay(fd);
  return fd;
}

void Close(Sock s) { ::close(Fd(s)); }

long SendNow(Sock s, const char* data, std::size_t n) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the process.
  ssize_t w = ::send(Fd(s), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w >= 0) return static_cast<long>(w);
  // A full send buffer counts as 0 bytes sent, not as a failure.
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

void SendAll(Sock s, const char* data, std::size_t n) { ::send(Fd(s), data, n, MSG_NOSIGNAL); }

long RecvNow(Sock s, char* into, std::size_t n) {
  ssize_t r = ::recv(Fd(s), into, n, MSG_DONTWAIT);
  // 0 means the end of the stream, so an empty socket needs its own code below.
  if (r >= 0) return static_cast<long>(r);
  return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingYet : -1;
}

void Watch(Sock s) {
  // Level-triggered: data left unread is reported again by the next Wait, so one read per event is
  // enough.
  epoll_event ev{EPOLLIN, {.fd = Fd(s)}};
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, Fd(s), &ev);
}

void WatchWrite(Sock s, bool write) {
  // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN is repeated. EPOLLOUT must go once nothing
  // is left to send, or a writable socket would wake every Wait at once.
  epoll_event ev{write ? EPOLLIN | EPOLLOUT : EPOLLIN, {.fd = Fd(s)}};
  ::epoll_ctl(epfd, EPOLL_CTL_MOD, Fd(s), &ev);
}

void Forget(Sock s) { ::epoll_ctl(epfd, EPOLL_CTL_DEL, Fd(s), nullptr); }

int Wait(Event* evs, int max) {
  epoll_event got[64];
  int n = ::epoll_wait(epfd, got, max < 64 ? max : 64, -1);
  for (int i = 0; i < n; ++i) {
    // epoll reports EPOLLHUP and EPOLLERR unasked. They count as readable so that the next receive
    // meets the end or the error.
    evs[i] = {got[i].data.fd, (got[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0, (got[i].events & EPOLLOUT) != 0};
  }
  // A wait broken by a signal gives -1, passed on as no events, and the caller's loop simply waits
  // again.
  return n < 0 ? 0 : n;
}

std::array<uint8_t, 20> Sha1(std::string_view text) {
  std::array<uint8_t, 20> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha1(), nullptr);
  return md;
}

}  // namespace refnet
