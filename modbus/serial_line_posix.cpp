// The serial line on POSIX: a termios descriptor. Unlike libserialport, termios also opens
// ptys, the virtual serial ports engineers use on Linux (a socat pty pair stands in for a cable).

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "modbus/serial_line.h"

namespace modbus {

namespace {
std::string sysText(int code) {
  char buf[128];
  std::string s = strerror_r(code, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "read /dev/ttyUSB0: input/output error"
base::Error portError(std::string_view op, const std::string& name, int code) {
  return base::Error(fmt::format("{} {}: {}", op, name, sysText(code)));
}

// The codes a read or write of a tty gives once its device has gone: EIO after a hang-up (a
// USB adapter pulled out, the other end of a pty closed), ENXIO and ENODEV from a driver whose
// device was removed, EBADF from a descriptor the system has let go of.
bool goneCode(int code) { return code == EIO || code == ENXIO || code == ENODEV || code == EBADF; }

// The error of a read or write the system refused; the codes above carry PortGone.
base::Error lineError(std::string_view op, const std::string& name, int code) {
  if (!goneCode(code)) return portError(op, name, code);
  return base::Error::WithDetail(portError(op, name, code).message(), PortGone{});
}

std::optional<speed_t> speedCode(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return std::nullopt;
  }
}

// True for the slave side of a Unix 98 pseudo-terminal (majors 136 to 143).
bool isPty(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

int pollMillis(net::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

// One open port on a termios descriptor. Close may come from another thread while a read
// or write waits: it wakes the waiter through wake_, waits until nobody uses fd_ any more,
// and only then closes it, so a descriptor number is never reused under a waiting poll.
// m_ guards closed_ and users_.
class TermiosPort final : public SerialLine {
 public:
  TermiosPort(std::string name, int fd, int wake, int baud)
      : name_(std::move(name)), fd_(fd), wake_(wake), baud_(baud) {}
  ~TermiosPort() override {
    bool open;
    {
      std::scoped_lock lock(m_);
      open = !closed_;
    }
    if (open) (void)Close();
  }

  base::Result<> Close() override {
    std::unique_lock lock(m_);
    if (closed_) return std::unexpected(portError("close", name_, EBADF));
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    idle_.wait(lock, [&] { return users_ == 0; });
    int rc = ::close(fd_);
    int err = errno;
    ::close(wake_);
    if (rc != 0 && err != EINTR) return std::unexpected(portError("close", name_, err));
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("read", name_, EBADF));
    if (buf.empty()) return size_t{0};
    const auto deadline = net::Clock::now() + net::Duration(timeout_.load());
    bool hungUp = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      // A raw non-blocking tty reads 0 only once the line has hung up (a pty whose other
      // end closed, a USB adapter pulled out).
      if (n == 0) return std::unexpected(lineError("read", name_, EIO));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(lineError("read", name_, errno));
      if (hungUp) return std::unexpected(lineError("read", name_, EIO));

      auto remaining = deadline - net::Clock::now();
      if (remaining <= net::Duration::zero()) return size_t{0};
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(fds, 2, pollMillis(remaining));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(portError("read", name_, errno));
      }
      if (fds[1].revents != 0) return std::unexpected(portError("read", name_, EBADF));
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) hungUp = true;
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("write", name_, EBADF));
    // Enough for the bytes to leave at the line speed, twice over, plus slack for the driver.
    const auto limit = std::chrono::seconds(2) +
                       std::chrono::microseconds(static_cast<int64_t>(data.size()) * 20'000'000 / baud_);
    const auto deadline = net::Clock::now() + limit;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return std::unexpected(lineError("write", name_, EIO));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(lineError("write", name_, errno));
      auto remaining = deadline - net::Clock::now();
      if (remaining <= net::Duration::zero()) return std::unexpected(portError("write", name_, ETIMEDOUT));
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(fds, 2, pollMillis(remaining));
      if (rc < 0 && errno != EINTR) return std::unexpected(portError("write", name_, errno));
      if (rc > 0 && fds[1].revents != 0) return std::unexpected(portError("write", name_, EBADF));
      if (rc > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return std::unexpected(lineError("write", name_, EIO));
      }
    }
    return data.size();
  }

  base::Result<> ResetInputBuffer() override {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("flush", name_, EBADF));
    if (::tcflush(fd_, TCIFLUSH) != 0) return std::unexpected(portError("flush", name_, errno));
    return {};
  }

  base::Result<> SetReadTimeout(net::Duration d) override {
    timeout_.store(std::max(d, net::Duration::zero()).count());
    return {};
  }

  base::Result<> SetDTR(bool on) override { return setLine(TIOCM_DTR, on); }
  base::Result<> SetRTS(bool on) override { return setLine(TIOCM_RTS, on); }

 private:
  // Marks fd_ as in use for one call; ok is false once the port is closed.
  struct Use {
    explicit Use(TermiosPort* p) : port(p) {
      std::scoped_lock lock(p->m_);
      ok = !p->closed_;
      if (ok) ++p->users_;
    }
    ~Use() {
      if (!ok) return;
      std::scoped_lock lock(port->m_);
      if (--port->users_ == 0) port->idle_.notify_all();
    }
    TermiosPort* port;
    bool ok = false;
  };

  base::Result<> setLine(int bit, bool on) {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("ioctl", name_, EBADF));
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return std::unexpected(portError("ioctl", name_, errno));
    return {};
  }

  const std::string name_;
  const int fd_;
  const int wake_;  // eventfd, readable once Close has begun
  const int baud_;
  std::atomic<net::Duration::rep> timeout_{0};
  std::mutex m_;
  std::condition_variable idle_;
  bool closed_ = false;  // guarded by m_
  int users_ = 0;        // guarded by m_
};

}  // namespace

base::Result<std::unique_ptr<SerialLine>> OpenSerialLine(const std::string& name, int baud, Parity parity) {
  auto speed = speedCode(baud);
  if (!speed) return std::unexpected(portError("open", name, EINVAL));
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // No such file, or a device node without its device (pulled out a moment ago).
    const int err = errno;
    if (err == ENOENT || err == ENXIO || err == ENODEV) {
      return std::unexpected(base::Error::WithDetail(portError("open", name, err).message(), PortGone{}));
    }
    return std::unexpected(portError("open", name, err));
  }
  auto fail = [&](int code) {
    ::close(fd);
    return std::unexpected(portError("open", name, code));
  };
  // One program at a time: another holder of the advisory lock keeps us out.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(errno);
    ::close(fd);
    return std::unexpected(base::Error::WithDetail(portError("open", name, EBUSY).message(), PortBusy{}));
  }

  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail(errno);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, *speed);
  ::cfsetospeed(&t, *speed);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  if (parity == Parity::Even) t.c_cflag |= PARENB;
  if (parity == Parity::Odd) t.c_cflag |= PARENB | PARODD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With one byte as the minimum, a non-blocking read without data says EAGAIN, so that a
  // read of 0 bytes only ever means the line hung up. Waiting is done with poll.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    // A pty has no parity: the kernel keeps none, and the C library reports the mismatch.
    // The bytes still pass unchanged, which is all a virtual port needs.
    if (!(errno == EINVAL && parity != Parity::None && isPty(fd))) return fail(errno);
  }

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errno);
  return std::make_unique<TermiosPort>(name, fd, wake, baud);
}

}  // namespace modbus
