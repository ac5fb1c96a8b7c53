/*
 * Sockets run non-blocking here, and blocking calls with deadlines are built on top of them. Read,
 * Write and Accept try the system call first, wait only when it reports that it would block, and
 * then try again. The closed flag and the two deadlines of a Conn are atomics, loaded afresh on
 * each round, so another thread can change them during a wait. Both Close methods set their flag
 * before they disturb the socket, so a woken thread reports ErrClosed instead of an end of stream
 * or a system failure. Dial and Accept hand each connected socket to a Conn, whose destructor
 * closes it.
 */
#include "net/conn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "net/socket.h"

namespace net {

const base::Error& ErrTimeout = base::Error::Sentinel("i/o timeout");
const base::Error& ErrEOF = base::Error::Sentinel("EOF");
const base::Error& ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
const base::Error& ErrClosed = base::Error::Sentinel("use of closed network connection");

namespace {

// The longest single wait of a read or write, so that a deadline moved from another thread
// or a Close is seen soon.
constexpr int64_t kWaitSlice = 100'000'000;

// Zero is the stored mark for no deadline, so a real time point that comes out as 0 becomes 1 and
// still counts as a deadline.
int64_t ToNanos(TimePoint t) {
  if (t == TimePoint{}) return 0;
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n == 0 ? 1 : n;
}

std::string EndpointText(const sys::Endpoint& e) {
  if (!e.ip.valid()) return "";
  return JoinHostPort(e.ip.String(), e.port);
}

// Turns "host:port" into an endpoint. Numeric hosts only, plus "localhost"; an empty host is
// every IPv4 address.
base::Result<sys::Endpoint> ParseEndpoint(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return base::Err(fmt::format("address {}: missing port in address", addr));
  // Decimal digits up to 65535 only: "70000" must not wrap to another port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    // The length and digit tests come first, so stoul sees one to five digits, at most 99999, and
    // cannot throw. "70000" passes those tests and is refused by the last one.
    return base::Err(fmt::format("address {}: invalid port", addr));
  }
  // The name is replaced without a lookup, so it means IPv4 loopback only; ::1 is not tried.
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  auto ip = IP::Parse(host);
  if (!ip) return base::Err(fmt::format("address {}: not a numeric address and port", addr));
  return sys::Endpoint{*ip, static_cast<uint16_t>(std::stoul(port))};
}

// The peer's address of a connected socket, "" when it has none (a socket pair, or a peer
// already gone).
std::string PeerText(SocketHandle fd) {
  sys::Endpoint e;
  if (sys::PeerEndpoint(fd, &e) != 0) return "";
  return EndpointText(e);
}

}  // namespace

// The message is formatted before op, addr and text are moved into the detail. The name of the
// system call goes into the message only; OpError has no field for it.
base::Error MakeOpError(std::string op, std::string addr, std::string syscall, int code) {
  std::string text = sys::ErrorText(code);
  std::string msg = fmt::format("{} tcp {}: {}: {}", op, addr, syscall, text);
  return base::Error::WithDetail(std::move(msg), OpError{std::move(op), std::move(addr), code, std::move(text)});
}

Conn::Conn(SocketHandle fd) : Conn(fd, PeerText(fd)) {}

Conn::Conn(SocketHandle fd, std::string remote)
    : fd_(fd), remote_(std::move(remote)) {
  // Read and Write depend on this: a call that would block must return the "again" code, so that
  // the waiting happens in wait(), where the deadline and Close are looked at.
  sys::SetNonBlocking(fd_);
}

Conn::~Conn() { sys::Close(fd_); }

// Success means only that poll saw the socket ready; the caller must still try its call and may
// have to come back. The deadline is passed as the atomic itself, so a change takes effect in a
// wait under way. With 250 ms left, the polls last at most about 100, 100 and 50 ms, and then
// ErrTimeout is returned.
base::Result<> Conn::wait(bool write, const std::atomic<int64_t>& deadline, const char* op) {
  for (;;) {
    if (closed_.load()) return base::Err(ErrClosed);
    int64_t dl = deadline.load();
    // Wake at least every 100 ms so that a deadline moved from another thread, or a Close
    // the platform does not signal to a waiting poll, is seen soon.
    int64_t left = kWaitSlice;
    if (dl != 0) {
      int64_t now = ToNanos(Clock::now());
      if (now >= dl) return base::Err(ErrTimeout);
      left = std::min(left, dl - now);
    }
    bool ready = false;
    if (int e = sys::Poll(fd_, write, left, &ready); e != 0) {
      // The next round works out the time left from the clock again, so repeated signals cannot
      // stretch the deadline.
      if (sys::IsInterrupted(e)) continue;
      return base::Err(MakeOpError(op, remote_, "poll", e));
    }
    if (ready) return {};
  }
}

bool Conn::passed(const std::atomic<int64_t>& deadline) {
  const int64_t dl = deadline.load();
  return dl != 0 && ToNanos(Clock::now()) >= dl;
}

// The order of the tests matters. Bytes already taken from the socket are delivered even if Close
// came meanwhile, since they would otherwise be lost. The closed flag is tested before the
// zero-byte case because our own shutdown also makes a receive return 0 bytes, which would pass
// for the peer's end of stream.
std::optional<base::Result<size_t>> Conn::received(int e, size_t n) const {
  if (e == 0 && n > 0) return base::Result<size_t>(n);
  if (e != 0 && (sys::IsInterrupted(e) || sys::IsAgain(e))) return std::nullopt;
  if (closed_.load()) return base::Result<size_t>(base::Err(ErrClosed));
  if (e == 0) return base::Result<size_t>(base::Err(ErrEOF));
  return base::Result<size_t>(base::Err(MakeOpError("read", remote_, "read", e)));
}

std::optional<base::Result<size_t>> Conn::receive(std::span<uint8_t> buf, bool* again) {
  if (closed_.load()) return base::Result<size_t>(base::Err(ErrClosed));
  // Checked before every receive, not only while waiting: a peer that always has bytes ready
  // must not hold a reader past its deadline.
  if (passed(read_deadline_)) return base::Result<size_t>(base::Err(ErrTimeout));
  size_t n = 0;
  const int e = sys::Recv(fd_, buf, &n);
  *again = sys::IsAgain(e);
  return received(e, n);
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  // A receive into an empty buffer would yield 0 bytes and be taken for the end of the stream.
  // Such a read therefore succeeds at once, even on a closed Conn or after the deadline.
  if (buf.empty()) return size_t{0};
  for (;;) {
    bool again = false;
    if (auto r = receive(buf, &again)) return std::move(*r);
    // After a signal the receive is simply repeated; only an empty socket is worth a wait.
    if (again) {
      if (auto w = wait(false, read_deadline_, "read"); !w) return std::unexpected(w.error());
    }
  }
}

base::Result<> Conn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      // An end of stream before the first byte stays ErrEOF, so a caller can tell a stream that
      // ended between messages from one cut inside a message. Asked for 4 bytes with 3 arriving,
      // got is 3 when Read reports ErrEOF, and the result is ErrUnexpectedEOF.
      if (got > 0 && n.error().Is(ErrEOF)) return base::Err(ErrUnexpectedEOF);
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

// Send may take only part of the data, so done marks where the next one starts. A failure does not
// tell how many bytes went out, so the caller cannot resume the stream at the right place.
base::Result<> Conn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return base::Err(ErrClosed);
    if (passed(write_deadline_)) return base::Err(ErrTimeout);
    size_t n = 0;
    int e = sys::Send(fd_, data.subspan(done), &n);
    if (e == 0) {
      done += n;
      continue;
    }
    if (sys::IsInterrupted(e)) continue;
    if (sys::IsAgain(e)) {
      if (auto w = wait(true, write_deadline_, "write"); !w) return std::unexpected(w.error());
      continue;
    }
    // Close on another thread can make the Send fail between the check at the top and here; that
    // is reported as ErrClosed rather than as a system failure.
    if (closed_.load()) return base::Err(ErrClosed);
    return base::Err(MakeOpError("write", remote_, "write", e));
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
  if (int e = sys::SetNoDelay(fd_, on); e != 0) return base::Err(MakeOpError("set", remote_, "setsockopt", e));
  return {};
}

base::Result<> Conn::SetKeepAlive(bool on) {
  if (int e = sys::SetKeepAlive(fd_, on); e != 0) return base::Err(MakeOpError("set", remote_, "setsockopt", e));
  return {};
}

void Conn::Close() {
  // The exchange lets only the first caller through to the shutdown.
  if (closed_.exchange(true)) return;
  // The descriptor stays open here: closing it while another thread still uses it would let the
  // system give the same number to a different socket.
  sys::ShutdownBoth(fd_);
}

void Conn::CloseWrite() {
  if (!closed_.load()) sys::ShutdownWrite(fd_);
}

std::string Conn::LocalAddr() const {
  sys::Endpoint e;
  if (sys::LocalEndpoint(fd_, &e) != 0) return "";
  return EndpointText(e);
}

std::string Conn::RemoteAddr() const { return remote_; }

base::Result<std::unique_ptr<Conn>> Dial(std::string_view addr, Duration timeout) {
  auto ep = ParseEndpoint(addr);
  if (!ep) return base::Err(base::Error::Wrap("dial tcp " + ep.error().message(), ep.error()));
  sys::Socket fd = sys::kNoSocket;
  if (int e = sys::Open(*ep, &fd); e != 0) return base::Err(MakeOpError("dial", std::string(addr), "socket", e));
  // The socket becomes a Conn only once connected: a Conn may make its socket wait in its
  // own receive (blocking), and a blocking connect would wait for the system's own limit
  // (minutes) instead of ours.
  struct closeUnlessKept {
    sys::Socket fd;
    ~closeUnlessKept() {
      if (fd != sys::kNoSocket) sys::Close(fd);
    }
  } guard{fd};
  // The end is fixed before the connect starts, so all rounds of the loop below share one time
  // budget.
  const TimePoint deadline = Clock::now() + timeout;
  int rc = sys::Connect(fd, *ep);
  if (rc != 0 && !sys::IsInProgress(rc)) return base::Err(MakeOpError("dial", std::string(addr), "connect", rc));
  if (rc != 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        return base::Err(base::Error::Wrap(fmt::format("dial tcp {}: i/o timeout", addr), ErrTimeout));
      }
      bool ready = false;
      int pe = sys::Poll(fd, true, left, &ready);
      if (pe != 0 && sys::IsInterrupted(pe)) continue;
      if (pe != 0) return base::Err(MakeOpError("dial", std::string(addr), "poll", pe));
      if (!ready) continue;
      // Ready for writing means only that the connect has finished, not that it succeeded; the
      // outcome has to be asked for.
      if (int err = sys::ConnectResult(fd); err != 0) {
        return base::Err(MakeOpError("dial", std::string(addr), "connect", err));
      }
      break;
    }
  }
  auto conn = std::make_unique<Conn>(fd, EndpointText(*ep));
  // The Conn now owns the socket. Without this the guard would close it on return, underneath the
  // Conn being handed out.
  guard.fd = sys::kNoSocket;
  return conn;
}

Listener::Listener(SocketHandle fd, std::unique_ptr<sys::Waker> waker) : fd_(fd), waker_(std::move(waker)) {}

Listener::~Listener() { sys::Close(fd_); }

// There is no guard object here, so each step that fails after Open must close the socket itself
// before returning.
base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  auto ep = ParseEndpoint(addr);
  if (!ep) return base::Err(base::Error::Wrap("listen tcp " + ep.error().message(), ep.error()));
  sys::Socket fd = sys::kNoSocket;
  if (int e = sys::Open(*ep, &fd); e != 0) return base::Err(MakeOpError("listen", std::string(addr), "socket", e));
  if (int e = sys::Bind(fd, *ep); e != 0) {
    sys::Close(fd);
    return base::Err(MakeOpError("listen", std::string(addr), "bind", e));
  }
  if (int e = sys::Listen(fd, 512); e != 0) {
    sys::Close(fd);
    return base::Err(MakeOpError("listen", std::string(addr), "listen", e));
  }
  auto waker = std::make_unique<sys::Waker>();
  if (int e = waker->error(); e != 0) {
    sys::Close(fd);
    return base::Err(MakeOpError("listen", std::string(addr), "pipe", e));
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Listener>(new Listener(fd, std::move(waker)));
}

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return base::Err(ErrClosed);
    sys::Socket c = sys::kNoSocket;
    sys::Endpoint peer;
    int e = sys::Accept(fd_, &c, &peer);
    if (e == 0) return std::make_unique<Conn>(c, EndpointText(peer));
    // This connection was given up before it could be accepted; the listener itself is still good.
    if (sys::IsAborted(e)) continue;
    if (sys::IsAgain(e)) {
      // A wake from Close, a new connection and a signal all lead back to the top of the loop,
      // where the closed flag is tested first.
      if (int we = waker_->WaitReadable(fd_); we != 0 && !sys::IsInterrupted(we)) {
        return base::Err(MakeOpError("accept", Addr(), "poll", we));
      }
      continue;
    }
    if (sys::IsOutOfResources(e)) {
      // Out of descriptors for a moment: wait a little rather than fail for good.
      if (outOfResources_) outOfResources_(sys::ErrorText(e));
      // The waiting connection is still there, so retrying without a pause would spin. The hook
      // runs on every such round, up to about a hundred times a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (closed_.load()) return base::Err(ErrClosed);
    return base::Err(MakeOpError("accept", Addr(), "accept", e));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  sys::ShutdownBoth(fd_);
  waker_->Wake();
}

// The system is asked for the bound address, so a listener opened on port 0 shows the port it was
// really given.
std::string Listener::Addr() const {
  sys::Endpoint e;
  if (sys::LocalEndpoint(fd_, &e) != 0) return "";
  return EndpointText(e);
}

uint16_t Listener::Port() const {
  sys::Endpoint e;
  if (sys::LocalEndpoint(fd_, &e) != 0) return 0;
  return e.port;
}

// The outputs are written only on success. "[::1]:80" splits at index 5 into "[::1]" and "80", and
// the brackets are then stripped. "[::1]" alone splits at index 2 into "[:" and "1]" and fails for
// want of a closing bracket. The port may come back empty or non-numeric; ParseEndpoint checks
// that.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  std::string_view p = hp.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    // This also refuses a lone "[", so at least two characters remain and the size - 2 below
    // cannot wrap around.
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

// The host must come without brackets: "[::1]" contains a colon and would be bracketed a second
// time.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace net
