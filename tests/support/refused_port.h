// A loopback port that refuses connections for the whole of a test, on every 127.x address.
//
// Port 1 (tcpmux) lies below every system's range of ports handed out for port 0, and the
// tests' listeners all ask for port 0, so none of them can land on it. A port taken from a
// listener and freed again is not safe: another test running beside this one may be given
// it at once, and its peer then answers where nothing should.
#pragma once

#include <cstdint>

namespace testsupport {

inline constexpr uint16_t kRefusedPort = 1;

}  // namespace testsupport
