// Modbus RTU frames for tests, built by hand: the CRC is computed here, independently of the
// product's CRC16, so a test that compares frames also checks that one. Header-only, and
// nothing of a platform in it.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// The Modbus CRC-16 (polynomial 0xA001 reflected, start 0xFFFF) of b.
inline uint16_t crc16(const Bytes& b) {
  uint16_t crc = 0xFFFF;
  for (uint8_t x : b) {
    crc ^= x;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// b with its CRC appended, low byte first: a whole RTU frame.
inline Bytes withCRC(Bytes b) {
  uint16_t crc = crc16(b);
  b.push_back(static_cast<uint8_t>(crc & 0xFF));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// A good answer to a holding-register read from `unit`: `count` registers 1, 2, 3, ...
inline Bytes registersAnswer(uint8_t unit, uint16_t count) {
  Bytes b = {unit, 3, static_cast<uint8_t>(2 * count)};
  for (uint16_t i = 1; i <= count; ++i) {
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(i));
  }
  return withCRC(b);
}

}  // namespace testsupport
