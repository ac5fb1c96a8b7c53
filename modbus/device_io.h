// The device's socket calls for one connection's request loop: blocking reads and writes
// without deadlines (an idle client keeps its connection as long as it likes). Conn::Close
// from another thread still wakes a waiting call, which then fails. Only device.cpp uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/conn.h"

namespace modbus::deviceio {

// Readies the connection for the calls below (done once, before the first).
void Prepare(net::Conn& c);
// Exactly n bytes, or false (end of stream, error, closed).
bool ReadFull(net::Conn& c, uint8_t* buf, size_t n);
// All n bytes, or false.
bool WriteAll(net::Conn& c, const uint8_t* buf, size_t n);
// Whether the process could still open a few descriptors beside the connection just accepted:
// one connection must not take the last of them (the process needs some for itself). Always
// true where sockets are not counted against such a limit.
bool RoomForMore();

}  // namespace modbus::deviceio
