#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace net {

const base::Error& ErrTimeout = base::Error::Sentinel("i/o timeout");
const base::Error& ErrEOF = base::Error::Sentinel("EOF");
const base::Error& ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
const base::Error& ErrClosed = base::Error::Sentinel("use of closed network connection");

namespace {

int64_t ToNanos(TimePoint t) {
  if (t == TimePoint{}) return 0;
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n == 0 ? 1 : n;
}

std::string SysText(int code) {
  char buf[128];
  std::string s = strerror_r(code, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string h = host;
    if (a->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      if (if_indextoname(a->sin6_scope_id, ifname) != nullptr) {
        h += "%" + std::string(ifname);
      } else {
        h += "%" + std::to_string(a->sin6_scope_id);
      }
    }
    return JoinHostPort(h, ntohs(a->sin6_port));
  }
  return "";
}

// Turns "host:port" into a socket address. Numeric hosts only, plus "localhost".
base::Result<sockaddr_storage> ParseSockAddr(std::string_view addr, socklen_t* len) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return base::Err(fmt::format("address {}: missing port in address", addr));
  // The system's parser would take "70000" as port 4464 and "" or " 80" as well: accept
  // decimal digits up to 65535 only.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return base::Err(fmt::format("address {}: invalid port", addr));
  }
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) return base::Err(fmt::format("address {}: not a numeric address and port", addr));
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return ss;
}

// The peer's address of a connected socket, "" when it has none (a socket pair, or a peer
// already gone).
std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

}  // namespace

base::Error MakeOpError(std::string op, std::string addr, std::string syscall, int code) {
  std::string text = SysText(code);
  std::string msg = fmt::format("{} tcp {}: {}: {}", op, addr, syscall, text);
  return base::Error::WithDetail(std::move(msg), OpError{std::move(op), std::move(addr), code, std::move(text)});
}

Conn::Conn(int fd) : Conn(fd, PeerText(fd)) {}

Conn::Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() { ::close(fd_); }

base::Result<> Conn::wait(short events, const std::atomic<int64_t>& deadline, const char* op) {
  for (;;) {
    if (closed_.load()) return base::Err(ErrClosed);
    int64_t dl = deadline.load();
    timespec ts{};
    timespec* tsp = nullptr;
    if (dl != 0) {
      int64_t now = ToNanos(Clock::now());
      if (now >= dl) return base::Err(ErrTimeout);
      int64_t left = dl - now;
      // Wake at least every 100 ms so that a deadline moved from another thread is seen soon.
      if (left > 100'000'000) left = 100'000'000;
      ts.tv_sec = left / 1'000'000'000;
      ts.tv_nsec = left % 1'000'000'000;
      tsp = &ts;
    } else {
      ts.tv_nsec = 100'000'000;
      tsp = &ts;
    }
    pollfd p{fd_, events, 0};
    int rc = ppoll(&p, 1, tsp, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::Err(MakeOpError(op, RemoteAddr(), "poll", errno));
    }
    if (rc > 0) return {};
  }
}

bool Conn::passed(const std::atomic<int64_t>& deadline) {
  const int64_t dl = deadline.load();
  return dl != 0 && ToNanos(Clock::now()) >= dl;
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return base::Err(ErrClosed);
    // Checked before every receive, not only while waiting: a peer that always has bytes
    // ready must not hold a reader past its deadline.
    if (passed(read_deadline_)) return base::Err(ErrTimeout);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (closed_.load()) return base::Err(ErrClosed);
      return base::Err(ErrEOF);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait(POLLIN, read_deadline_, "read"); !w) return std::unexpected(w.error());
      continue;
    }
    if (closed_.load()) return base::Err(ErrClosed);
    return base::Err(MakeOpError("read", RemoteAddr(), "read", errno));
  }
}

base::Result<size_t> Conn::ReadAfterWait(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (auto w = wait(POLLIN, read_deadline_, "read"); !w) return std::unexpected(w.error());
  return Read(buf);
}

base::Result<> Conn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF)) return base::Err(ErrUnexpectedEOF);
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

base::Result<> Conn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return base::Err(ErrClosed);
    if (passed(write_deadline_)) return base::Err(ErrTimeout);
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait(POLLOUT, write_deadline_, "write"); !w) return std::unexpected(w.error());
      continue;
    }
    if (closed_.load()) return base::Err(ErrClosed);
    return base::Err(MakeOpError("write", RemoteAddr(), "write", errno));
  }
  return {};
}

base::Result<> Conn::Write(std::string_view data) {
  return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void Conn::SetDeadline(TimePoint t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void Conn::SetReadDeadline(TimePoint t) { read_deadline_.store(ToNanos(t)); }
void Conn::SetWriteDeadline(TimePoint t) { write_deadline_.store(ToNanos(t)); }

base::Result<> Conn::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return base::Err(MakeOpError("set", RemoteAddr(), "setsockopt", errno));
  }
  return {};
}

base::Result<> Conn::SetKeepAlive(bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) {
    return base::Err(MakeOpError("set", RemoteAddr(), "setsockopt", errno));
  }
  return {};
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string Conn::RemoteAddr() const { return remote_; }

base::Result<std::unique_ptr<Conn>> Dial(std::string_view addr, Duration timeout) {
  socklen_t len = 0;
  auto sa = ParseSockAddr(addr, &len);
  if (!sa) return base::Err(base::Error::Wrap("dial tcp " + sa.error().message(), sa.error()));
  int fd = ::socket(sa->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(MakeOpError("dial", std::string(addr), "socket", errno));
  auto conn = std::make_unique<Conn>(fd, SockAddrText(*sa));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), len);
  if (rc != 0 && errno != EINPROGRESS) return base::Err(MakeOpError("dial", std::string(addr), "connect", errno));
  if (rc != 0) {
    TimePoint deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return base::Err(base::Error::Wrap(fmt::format("dial tcp {}: i/o timeout", addr), ErrTimeout));
      }
      timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      pollfd p{fd, POLLOUT, 0};
      int prc = ppoll(&p, 1, &ts, nullptr);
      if (prc < 0 && errno == EINTR) continue;
      if (prc < 0) return base::Err(MakeOpError("dial", std::string(addr), "poll", errno));
      if (prc == 0) continue;
      int err = 0;
      socklen_t elen = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      if (err != 0) return base::Err(MakeOpError("dial", std::string(addr), "connect", err));
      break;
    }
  }
  return conn;
}

Listener::Listener(int fd, int wake_read, int wake_write) : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}

Listener::~Listener() {
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  socklen_t len = 0;
  auto sa = ParseSockAddr(addr, &len);
  if (!sa) return base::Err(base::Error::Wrap("listen tcp " + sa.error().message(), sa.error()));
  int fd = ::socket(sa->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(MakeOpError("listen", std::string(addr), "socket", errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Err(MakeOpError("listen", std::string(addr), "bind", e));
  }
  if (::listen(fd, 512) != 0) {
    int e = errno;
    ::close(fd);
    return base::Err(MakeOpError("listen", std::string(addr), "listen", e));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return base::Err(MakeOpError("listen", std::string(addr), "pipe", e));
  }
  return std::unique_ptr<Listener>(new Listener(fd, p[0], p[1]));
}

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return base::Err(ErrClosed);
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<Conn>(c, SockAddrText(peer));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno != EINTR) return base::Err(MakeOpError("accept", Addr(), "poll", errno));
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors for a moment: wait a little rather than fail for good.
      ::usleep(10'000);
      continue;
    }
    if (closed_.load()) return base::Err(ErrClosed);
    return base::Err(MakeOpError("accept", Addr(), "accept", errno));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
}

std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

uint16_t Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  std::string_view p = hp.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    if (h.find_first_of("[]") != std::string_view::npos) return false;
    if (h.find(':') != std::string_view::npos) return false;  // IPv6 without brackets
  }
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace net
