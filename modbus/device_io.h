// What the device's Modbus TCP serving needs of the platform beyond Asio: how a listening
// socket claims its port, and whether the process has descriptors to spare. Only device.cpp
// uses it, on the device's loop thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace modbus::deviceio {

// Sets the options a listener wants before bind: on POSIX the address may be reused at once
// after a restart; on Windows the port is held exclusively (another program may not bind it
// beside us).
void PrepareListener(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);
// Whether the process could still open a few descriptors beside the connection just accepted:
// one connection must not take the last of them (the process needs some for itself). Always
// true where sockets are not counted against such a limit.
bool RoomForMore();

}  // namespace modbus::deviceio
