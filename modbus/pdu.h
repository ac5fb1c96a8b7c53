// The transport-independent core of the Modbus library: request and answer records, the PDU
// encoder and decoder, the expected answer length for serial lines, the device identification
// decoder, and the library's two kinds of error. All functions are pure and thread-safe.
// A PDU is the function code and its data, without unit address, checksum or TCP header;
// 16-bit fields are big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace modbus {

using Bytes = std::vector<uint8_t>;

// One Modbus operation as the browser asks for it.
struct Request {
  uint8_t Fn = 0;
  uint16_t Addr = 0;             // for 23 the first register read
  uint16_t Count = 0;            // reads (1..4, and the read of 23) only
  std::vector<uint16_t> Values;  // writes (5, 6, 15, 16, and the write of 23) only; for coils non-zero means on
  // Mask write (22): the register becomes (current AND And) OR (Or AND NOT And), so And
  // keeps bits and Or sets bits among those it does not keep.
  uint16_t And = 0;
  uint16_t Or = 0;
  uint16_t WriteAddr = 0;        // read/write (23): the first register written
};

// The decoded answer: Bits for functions 1 and 2, Regs for 3, 4 and 23, neither after a write
// (22 included).
struct Response {
  std::optional<std::vector<uint8_t>> Bits;
  std::optional<std::vector<uint16_t>> Regs;
};

// A Modbus exception answer, carried as the typed detail of a base::Error: recognise it with
// err.As<modbus::Exception>().
struct Exception {
  uint8_t Fn = 0;    // function code of the refused request, without 0x80
  uint8_t Code = 0;  // exception code
  // "the PLC refused the request: address not available", or "...: code 8" for codes
  // without a text.
  std::string Error() const;
};
base::Error MakeException(uint8_t fn, uint8_t code);

// Basic device identification (function 43 / MEI 14).
struct DeviceID {
  std::string Vendor;
  std::string Product;
  std::string Revision;
};

// "bad request": every encoder error wraps it ("bad request: count must be 1..2000"), and
// DecodePDU returns it itself for a function code it does not know.
extern const base::Error& ErrBadRequest;

base::Result<Bytes> EncodePDU(const Request& req);
base::Result<Response> DecodePDU(const Request& req, std::span<const uint8_t> pdu);
// Length of the normal answer PDU to `req`; 0 for a function code outside 1-6, 15, 16, 22, 23.
int ExpectedLen(const Request& req);
base::Result<DeviceID> DecodeDeviceID(std::span<const uint8_t> pdu);

}  // namespace modbus
