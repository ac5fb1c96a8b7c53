/*
 * Sets address reuse on a listener and measures free descriptors by actually opening some.
 */
#include <fcntl.h>
#include <unistd.h>

#include "modbus/device_io.h"

namespace modbus::deviceio {

void PrepareListener(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  a.set_option(boost::asio::socket_base::reuse_address(true), ec);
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
  // Runs after a failed open too, so a probe that fell short leaks nothing.
  for (int i = 0; i < opened; i++) ::close(fds[i]);
  return opened == kSpare;
}

}  // namespace modbus::deviceio
