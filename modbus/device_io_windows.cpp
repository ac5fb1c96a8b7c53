// On Windows the connection's own calls serve: without a deadline they wait as long as it
// takes, and Close wakes them.
#include "modbus/device_io.h"

namespace modbus::deviceio {

void Prepare(net::Conn& c) { c.SetDeadline(net::TimePoint{}); }

bool ReadFull(net::Conn& c, uint8_t* buf, size_t n) { return c.ReadFull(std::span<uint8_t>(buf, n)).has_value(); }

bool WriteAll(net::Conn& c, const uint8_t* buf, size_t n) {
  return c.Write(std::span<const uint8_t>(buf, n)).has_value();
}

bool RoomForMore() { return true; }

}  // namespace modbus::deviceio
