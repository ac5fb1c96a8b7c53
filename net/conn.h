// The clock and durations of the whole tree, the network error sentinels and OpError, host:port
// texts, and blocking TCP sockets with deadlines: Conn (one connected socket), Listener and Dial.
// The bridge and the simulator carry their traffic on Asio (net/loop.h); Conn, Listener and Dial
// serve the tests and their fixtures, which talk to both programs as a plain client would.
// Deadlines are points on the monotonic clock and are enforced with poll, so no call waits past
// them.
//
// Threads: one reader and one writer may use a Conn at the same time; deadlines may be set
// from any thread; Close may be called from any thread while a read or write waits, and wakes
// it. The descriptor itself is closed only by the destructor, once nobody can still use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

namespace sys {
class Waker;
}

// A socket of the operating system: a descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Sentinels, recognised with Error::Is.
extern const base::Error& ErrTimeout;        // "i/o timeout": a deadline passed (also a connect time-out)
extern const base::Error& ErrEOF;            // "EOF": the peer closed the stream before any byte of a read
extern const base::Error& ErrUnexpectedEOF;  // "unexpected EOF": the stream ended inside ReadFull
extern const base::Error& ErrClosed;         // "use of closed network connection": Close was called

// Detail of a failed system call, found with Error::As<OpError>(). `op` is "dial", "read",
// "write", "listen" or "accept"; `code` the errno value. The error's message reads like
// "dial tcp 127.0.0.1:1: connect: connection refused"; `text` is the system's own words
// ("connection refused"). On every platform `code` is an errno value where one has the
// meaning (ECONNREFUSED, also on Windows).
struct OpError {
  std::string op;
  std::string addr;
  int code = 0;
  std::string text;
};

// Builds the error for a failed system call (message as described at OpError).
base::Error MakeOpError(std::string op, std::string addr, std::string syscall, int code);

class Conn {
 public:
  // Takes ownership of a connected socket (its connect finished: where the platform lets one
  // receive wait, the socket is made blocking for it, so a connect still under way would block
  // too). The peer's address is taken now (or given), so that errors still name it after the
  // peer has gone.
  explicit Conn(SocketHandle fd);
  Conn(SocketHandle fd, std::string remote);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte (at most buf.size()). End of stream gives ErrEOF, a passed
  // deadline ErrTimeout (also when bytes are waiting), a closed Conn ErrClosed.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Reads exactly buf.size() bytes; an end of stream after some bytes gives ErrUnexpectedEOF.
  base::Result<> ReadFull(std::span<uint8_t> buf);
  // Writes all of the bytes. A deadline that passes before the last byte is sent gives
  // ErrTimeout, however fast the peer reads.
  base::Result<> Write(std::span<const uint8_t> data);
  base::Result<> Write(std::string_view data);

  // A default-constructed TimePoint (TimePoint{}) means no deadline.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  base::Result<> SetNoDelay(bool on);
  base::Result<> SetKeepAlive(bool on);

  // Sends the end of the stream; reading goes on.
  void CloseWrite();
  // Shuts the socket down so that waiting calls wake and later calls fail with ErrClosed.
  // Safe to call more than once and from any thread.
  void Close();
  bool closed() const { return closed_.load(); }

  std::string LocalAddr() const;   // "127.0.0.1:5020", "[::1]:5020"
  std::string RemoteAddr() const;  // as it was when the connection was made
  SocketHandle fd() const { return fd_; }

 private:
  // Waits until fd_ is ready for `events` or the deadline passes.
  base::Result<> wait(bool write, const std::atomic<int64_t>& deadline, const char* op);
  // What one receive (its code e, n bytes) comes to as a read's result: the bytes, the end of
  // the stream, or the failure (ErrClosed once Close was called); nullopt when nothing has
  // arrived yet or a signal came first.
  std::optional<base::Result<size_t>> received(int e, size_t n) const;
  // One receive of Read, after the checks for Close and the read deadline: the
  // bytes or how the read ends; nullopt when nothing has arrived yet (*again: the socket was
  // empty, rather than a signal coming first).
  std::optional<base::Result<size_t>> receive(std::span<uint8_t> buf, bool* again);
  static bool passed(const std::atomic<int64_t>& deadline);

  const SocketHandle fd_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};   // steady-clock nanoseconds; 0 = none
  std::atomic<int64_t> write_deadline_{0};
};

// Connects to "host:port" (an IPv4 address, a bracketed IPv6 address with optional zone, or
// "localhost"), giving up after `timeout`. A time-out gives ErrTimeout (wrapped in an OpError
// with op "dial"); a refused or unreachable connect an OpError with op "dial".
base::Result<std::unique_ptr<Conn>> Dial(std::string_view addr, Duration timeout);

class Listener {
 public:
  // Listens on "host:port"; port 0 picks a free port. SO_REUSEADDR is set.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. After Close it fails with ErrClosed.
  base::Result<std::unique_ptr<Conn>> Accept();
  // Stops listening and wakes a waiting Accept. Safe from any thread, more than once.
  void Close();
  // Accept waits and tries again while the system has no descriptor (or buffer) for a new
  // connection; `f` then hears of each wait on the accepting thread, with the system's words.
  // Set it before the first Accept.
  void SetOutOfResourcesHook(std::function<void(const std::string& reason)> f) { outOfResources_ = std::move(f); }

  std::string Addr() const;  // the address the socket is bound to, for example "127.0.0.1:40123"
  uint16_t Port() const;

 private:
  Listener(SocketHandle fd, std::unique_ptr<sys::Waker> waker);
  const SocketHandle fd_;
  const std::unique_ptr<sys::Waker> waker_;  // lets Close wake a waiting Accept
  std::atomic<bool> closed_{false};
  std::function<void(const std::string&)> outOfResources_;  // set before Accept, then constant
};

// Splits "host:port" at the last colon, with the usual bracket rules for IPv6: "[::1]:80" gives
// "::1" and "80". False when it cannot be split (no colon, unbalanced brackets, ...).
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// Joins host and port, bracketing a host that contains a colon: "[fe80::1%eth0]:502".
std::string JoinHostPort(std::string_view host, int port);

}  // namespace net
