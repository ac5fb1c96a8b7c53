#include "modbus/rtu.h"

#include <array>
#include <cstdint>
#include <thread>

namespace modbus {

namespace {

constexpr size_t kMaxRawFrame = 256;
constexpr auto kRawQuiet = std::chrono::milliseconds(8);

// True when the bytes end in the CRC of the bytes before it, low byte first.
bool endsInCRC(std::span<const uint8_t> b) {
  if (b.size() < 4) return false;
  uint16_t crc = CRC16(b.first(b.size() - 2));
  return b[b.size() - 2] == (crc & 0xFF) && b[b.size() - 1] == (crc >> 8);
}

base::Error timeoutError() { return base::Error("the PLC did not answer in time"); }

}  // namespace

size_t RTUAnswerLen(const uint8_t* p, size_t n) {
  if (n < 2) return 0;
  if (p[1] & 0x80) return 5;  // address, function, exception code, CRC
  switch (p[1]) {
    case 1: case 2: case 3: case 4: case 23:
      return n >= 3 ? 5u + p[2] : 0;  // address, function, byte count, data, CRC
    case 5: case 6: case 15: case 16:
      return 8;
    case 22:
      return 10;
    case 43: {
      // address, 2B, MEI type, read code, conformity, more, next id, count, objects
      if (n < 8) return 0;
      size_t pos = 8;
      for (unsigned i = 0; i < p[7]; i++) {
        if (n < pos + 2) return 0;
        pos += 2u + p[pos + 1];
      }
      return pos + 2;
    }
    default:
      return SIZE_MAX;
  }
}

bool RTUCheckOK(const uint8_t* p, size_t n) {
  const uint16_t crc = CRC16(std::span<const uint8_t>(p, n - 2));
  return p[n - 2] == (crc & 0xFF) && p[n - 1] == (crc >> 8);
}

uint16_t CRC16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

base::Result<Response> RTUClient::Do(uint8_t unit, const Request& req, net::Duration timeout, int retries) {
  auto pdu = EncodePDU(req);
  if (!pdu) return std::unexpected(pdu.error());
  const int expected = ExpectedLen(req);

  std::scoped_lock lock(mu_);
  for (int i = 0;; ++i) {
    auto answer = once(unit, *pdu, expected, timeout);
    if (answer) return DecodePDU(req, *answer);
    if (answer.error().As<Exception>() != nullptr || i >= retries) return std::unexpected(answer.error());
    std::this_thread::sleep_for(retryPause);
  }
}

base::Result<Bytes> RTUClient::once(uint8_t unit, std::span<const uint8_t> pdu, int expected, net::Duration timeout) {
  Bytes frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(unit);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  uint16_t crc = CRC16(frame);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));

  // Stale bytes from an earlier, abandoned exchange must not be taken for this answer.
  (void)Port->ResetInputBuffer();
  if (auto w = Port->Write(frame); !w) return std::unexpected(w.error());

  const auto deadline = net::Clock::now() + timeout;
  const size_t normal = static_cast<size_t>(expected) + 3;  // address, PDU, CRC
  std::array<uint8_t, 260> buf;
  Bytes held;
  held.reserve(normal + buf.size());
  for (;;) {
    auto remaining = deadline - net::Clock::now();
    if (remaining <= net::Duration::zero()) return std::unexpected(timeoutError());
    (void)Port->SetReadTimeout(remaining);
    auto n = Port->Read(buf);
    if (!n) return std::unexpected(n.error());
    held.insert(held.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));

    // An exception answer is address, function code | 0x80, exception code and CRC.
    const bool exception = held.size() >= 2 && (held[1] & 0x80) != 0;
    const size_t wanted = exception ? 5 : normal;
    if (held.size() < wanted) continue;

    if (!endsInCRC(std::span<const uint8_t>(held).first(wanted))) {
      return base::Err("garbled answer from the PLC (checksum)");
    }
    if (held[0] != unit) return base::Err("answer from a different PLC address");
    if (exception) return std::unexpected(MakeException(held[1] & 0x7F, held[2]));
    return Bytes(held.begin() + 1, held.begin() + static_cast<std::ptrdiff_t>(wanted - 2));
  }
}

base::Result<Bytes> RTUClient::Raw(std::span<const uint8_t> frame, net::Duration timeout,
                                   const std::function<void()>& action) {
  if (frame.size() < 4 || frame.size() > kMaxRawFrame) return base::Err("frame must be 4 to 256 bytes");

  std::scoped_lock lock(mu_);
  if (action) action();
  (void)Port->ResetInputBuffer();
  if (auto w = Port->Write(frame); !w) return std::unexpected(w.error());

  const auto deadline = net::Clock::now() + timeout;
  const uint8_t address = frame[0];
  std::array<uint8_t, 300> buf;
  Bytes held;
  held.reserve(kMaxRawFrame + 1);
  for (;;) {
    auto remaining = deadline - net::Clock::now();
    if (remaining <= net::Duration::zero()) return std::unexpected(timeoutError());
    // Once the held bytes form a frame, a short quiet spell ends the answer; bytes that come
    // within it extend the answer.
    const bool complete = endsInCRC(held);
    if (complete && remaining > kRawQuiet) remaining = kRawQuiet;
    (void)Port->SetReadTimeout(remaining);
    auto n = Port->Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (complete) return held;
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      // Line noise before the answer: everything up to the first byte equal to our address.
      if (held.empty() && buf[i] != address) continue;
      held.push_back(buf[i]);
      if (held.size() > kMaxRawFrame) return base::Err("garbled answer from the PLC");
    }
  }
}

}  // namespace modbus
