#include <winsock2.h>

#include <boost/asio/detail/socket_option.hpp>

#include "modbus/device_io.h"

namespace modbus::deviceio {

void PrepareListener(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  // SO_REUSEADDR would let another program bind the same port on Windows: hold it alone.
  using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  a.set_option(exclusive(true), ec);
}

bool RoomForMore() { return true; }

}  // namespace modbus::deviceio
