// Blocking reads and writes straight on the socket: one system call per step when the bytes
// are there, and no periodic wake-ups while a client sits idle. Conn::Close (shutdown) still
// wakes a blocked call, which then sees the end of the stream or a broken pipe.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "modbus/device_io.h"

namespace modbus::deviceio {

void Prepare(net::Conn& c) {
  const int fd = c.fd();
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // No receive time-out either (Conn may have set one for its own waits): a receive here
  // waits for the client as long as it takes.
  timeval none{};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

bool ReadFull(net::Conn& c, uint8_t* buf, size_t n) {
  const int fd = c.fd();
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_WAITALL);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;  // end of stream or error
  }
  return true;
}

bool WriteAll(net::Conn& c, const uint8_t* buf, size_t n) {
  const int fd = c.fd();
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

bool RoomForMore() {
  constexpr int kSpare = 4;
  int fds[kSpare];
  int opened = 0;
  while (opened < kSpare) {
    fds[opened] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds[opened] < 0) break;
    opened++;
  }
  for (int i = 0; i < opened; i++) ::close(fds[i]);
  return opened == kSpare;
}

}  // namespace modbus::deviceio
