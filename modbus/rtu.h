// Modbus RTU over one open serial port: whole operations (Do) and raw frames (Raw).
// Any thread may call a client; its lock makes exchanges on the port one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/error.h"
#include "modbus/pdu.h"
#include "net/conn.h"

namespace modbus {

// What the client needs of an open serial port.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual base::Result<> Close() = 0;
  // Waits until at least one byte has arrived or the read time-out passed; 0 bytes and no
  // error when the time-out passed without data.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Result<> ResetInputBuffer() = 0;
  virtual base::Result<> SetReadTimeout(net::Duration d) = 0;
  // Sends all of the bytes (or fails).
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// CRC-16 of Modbus RTU: reflected polynomial 0xA001, initial 0xFFFF, no final inversion.
uint16_t CRC16(std::span<const uint8_t> data);

// The whole length (address to CRC) of an RTU answer from its first `n` bytes, told by its
// function code (an exception, a byte count, a fixed echo, the identification's objects); 0
// while that cannot be told yet, SIZE_MAX for a function whose answer has no known length.
size_t RTUAnswerLen(const uint8_t* p, size_t n);
// Whether the n bytes (at least 4) end in the CRC of those before it, low byte first.
bool RTUCheckOK(const uint8_t* p, size_t n);

// One client per open port. It owns nothing but its lock: the port belongs to the serial
// pool, which also closes it. mu_ is held for a whole Do (all attempts, pauses and decoding)
// or Raw (the action included), so exchanges never interleave on the line.
class RTUClient {
 public:
  // The port is not owned: the serial pool owns and closes it.
  explicit RTUClient(SerialPort* port) : Port(port) {}
  RTUClient(const RTUClient&) = delete;
  RTUClient& operator=(const RTUClient&) = delete;

  // One Modbus operation; `retries` further attempts after a failed one, except that an
  // exception answer or an answer that does not decode is never repeated.
  base::Result<Response> Do(uint8_t unit, const Request& req, net::Duration timeout, int retries);
  // Sends a complete frame (4..256 bytes) unchanged and returns the complete answer frame.
  // `action`, when given, runs under the lock before anything touches the port.
  base::Result<Bytes> Raw(std::span<const uint8_t> frame, net::Duration timeout,
                          const std::function<void()>& action = nullptr);

  SerialPort* const Port;

 private:
  // Requires mu_. One attempt: frame, flush input, write, collect the answer of
  // `expected` PDU bytes (or an exception answer) and check it.
  base::Result<Bytes> once(uint8_t unit, std::span<const uint8_t> pdu, int expected, net::Duration timeout);

  std::mutex mu_;
  // Pause between attempts of Do (20 ms); tests may shorten it.
 public:
  net::Duration retryPause = std::chrono::milliseconds(20);
};

}  // namespace modbus
