/*
 * Turns a Request into the bytes of a Modbus PDU, and the bytes of an answer back into a Response,
 * a DeviceID or an error. EncodePDU checks the limits of the chosen function before it writes a
 * byte. DecodePDU needs the same Request again, since a read answer states its byte count but not
 * how many coils or registers were asked for; no state is kept between the two calls. Encoder
 * errors wrap ErrBadRequest, while a refusal by the device carries an Exception.
 */
#include "modbus/pdu.h"

#include <array>

#include <fmt/format.h>

namespace modbus {

const base::Error& ErrBadRequest = base::Error::Sentinel("bad request");

namespace {

// Exception code -> text; codes without an entry are shown by number.
constexpr std::array<const char*, 12> kExceptionText = {
    nullptr,                           // 0
    "function not supported",          // 1
    "address not available",           // 2
    "value not allowed",               // 3
    "device failure",                  // 4
    "acknowledge",                     // 5
    "device busy",                     // 6
    nullptr,                           // 7
    nullptr,                           // 8
    nullptr,                           // 9
    "gateway path unavailable",        // 10
    "gateway target did not respond",  // 11
};

base::Error badRequest(const std::string& what) { return base::Error::Wrap("bad request: " + what, ErrBadRequest); }

// High byte first: 0x1234 is appended as 0x12, 0x34.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The span is indexed unchecked, so the caller must have made sure that at + 1 lies inside p.
uint16_t get16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>((static_cast<uint16_t>(p[at]) << 8) | p[at + 1]);
}

}  // namespace

std::string Exception::Error() const {
  // The size check must come first: codes 12 to 255 lie past the table. They end up in the numeric
  // text, as do the null entries such as 7.
  const char* text = Code < kExceptionText.size() ? kExceptionText[Code] : nullptr;
  if (text != nullptr) return std::string("the PLC refused the request: ") + text;
  return fmt::format("the PLC refused the request: code {}", Code);
}

base::Error MakeException(uint8_t fn, uint8_t code) {
  Exception e{fn, code};
  return base::Error::WithDetail(e.Error(), e);
}

base::Result<Bytes> EncodePDU(const Request& req) {
  const size_t n = req.Values.size();
  Bytes out;
  switch (req.Fn) {
    case 1:
    case 2:
      // 2000 bits come back as 250 data bytes, which the one-byte count of the answer can still
      // hold.
      if (req.Count < 1 || req.Count > 2000) return base::Err(badRequest("count must be 1..2000"));
      out.reserve(5);
      out.push_back(req.Fn);
      put16(out, req.Addr);
      put16(out, req.Count);
      return out;
    case 3:
    case 4:
      if (req.Count < 1 || req.Count > 125) return base::Err(badRequest("count must be 1..125"));
      out.reserve(5);
      out.push_back(req.Fn);
      put16(out, req.Addr);
      put16(out, req.Count);
      return out;
    case 5:
    case 6:
      if (n != 1) return base::Err(badRequest("one value"));
      out.reserve(5);
      out.push_back(req.Fn);
      put16(out, req.Addr);
      if (req.Fn == 5) {
        // A coil is written as 0xFF00 or 0x0000, so a value of 7 must not travel as 7.
        put16(out, req.Values[0] != 0 ? 0xFF00 : 0x0000);
      } else {
        put16(out, req.Values[0]);
      }
      return out;
    case 15: {
      if (n < 1 || n > 1968) return base::Err(badRequest("1..1968 bits"));
      // Rounds up to whole bytes: 9 bits take 2, and the limit of 1968 takes 246, for a PDU of 252
      // bytes.
      const size_t bytes = (n + 7) / 8;
      // Zero-filled because the loop below only sets bits; coils that are off and the padding of
      // the last byte stay 0.
      out.assign(6 + bytes, 0);
      out[0] = 15;
      out[1] = static_cast<uint8_t>(req.Addr >> 8);
      out[2] = static_cast<uint8_t>(req.Addr);
      out[3] = static_cast<uint8_t>(n >> 8);
      out[4] = static_cast<uint8_t>(n);
      out[5] = static_cast<uint8_t>(bytes);
      for (size_t i = 0; i < n; i++) {
        // Lowest bit first: value 8 lands in bit 0 of the second data byte, out[7].
        if (req.Values[i] != 0) out[6 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
      return out;
    }
    case 16:
      if (n < 1 || n > 123) return base::Err(badRequest("1..123 registers"));
      out.reserve(6 + 2 * n);
      out.push_back(16);
      put16(out, req.Addr);
      put16(out, static_cast<uint16_t>(n));
      out.push_back(static_cast<uint8_t>(2 * n));
      for (uint16_t v : req.Values) put16(out, v);
      return out;
    case 22:
      out.reserve(7);
      out.push_back(22);
      put16(out, req.Addr);
      put16(out, req.And);
      put16(out, req.Or);
      return out;
    case 23:
      // Read 1..125 and write 1..121 registers: both halves fit one PDU of at most 253 bytes.
      if (req.Count < 1 || req.Count > 125) return base::Err(badRequest("count must be 1..125"));
      // 121 registers are 242 data bytes, so the byte count fits uint8_t and the PDU has 252
      // bytes.
      if (n < 1 || n > 121) return base::Err(badRequest("1..121 registers"));
      out.reserve(10 + 2 * n);
      out.push_back(23);
      put16(out, req.Addr);
      put16(out, req.Count);
      put16(out, req.WriteAddr);
      put16(out, static_cast<uint16_t>(n));
      out.push_back(static_cast<uint8_t>(2 * n));
      for (uint16_t v : req.Values) put16(out, v);
      return out;
    default:
      return base::Err(badRequest(fmt::format("function {} not supported", req.Fn)));
  }
}

base::Result<Response> DecodePDU(const Request& req, std::span<const uint8_t> pdu) {
  // Both an exception code and the byte count of a read sit in pdu[1], so two bytes are the least
  // that can be judged.
  if (pdu.size() < 2) return base::Err("short answer from the PLC");
  // Tested before the mismatch below, which would otherwise swallow it: a refused function 3
  // answers with 0x83, not 3.
  if (pdu[0] == (req.Fn | 0x80)) return base::Err(MakeException(req.Fn, pdu[1]));
  if (pdu[0] != req.Fn) return base::Err(fmt::format("answer to the wrong function ({}, expected {})", pdu[0], req.Fn));
  Response r;
  switch (req.Fn) {
    case 1:
    case 2: {
      const size_t b = (static_cast<size_t>(req.Count) + 7) / 8;
      // The stated byte count must match exactly, 2 for 10 coils, but bytes after the data are
      // tolerated. The size check keeps the loop inside the span.
      if (pdu[1] != b || pdu.size() < b + 2) return base::Err("answer has the wrong length");
      std::vector<uint8_t> bits(req.Count);
      for (size_t i = 0; i < req.Count; i++) bits[i] = (pdu[2 + i / 8] >> (i % 8)) & 1;
      r.Bits = std::move(bits);
      return r;
    }
    case 3:
    case 4:
    case 23: {
      // For function 23 Count is the number of registers read; the written ones do not appear in
      // the answer.
      const size_t b = 2 * static_cast<size_t>(req.Count);
      if (pdu[1] != b || pdu.size() < b + 2) return base::Err("answer has the wrong length");
      std::vector<uint16_t> regs(req.Count);
      for (size_t i = 0; i < req.Count; i++) regs[i] = get16(pdu, 2 + 2 * i);
      r.Regs = std::move(regs);
      return r;
    }
    case 5:
    case 6:
    case 15:
    case 16:
      if (pdu.size() < 5) return base::Err("answer has the wrong length");
      if (get16(pdu, 1) != req.Addr) return base::Err("answer echoes a different address");
      return r;
    case 22:
      // The echo of address, AND mask and OR mask; as for the other writes only the address is
      // compared.
      if (pdu.size() < 7) return base::Err("answer has the wrong length");
      if (get16(pdu, 1) != req.Addr) return base::Err("answer echoes a different address");
      return r;
    default:
      return base::Err(ErrBadRequest);
  }
}

int ExpectedLen(const Request& req) {
  switch (req.Fn) {
    case 1:
    case 2:
      // The 2 covers the function code and the byte count: 2000 bits give 250 + 2 = 252.
      return (req.Count + 7) / 8 + 2;
    case 3:
    case 4:
    case 23:
      return 2 * req.Count + 2;
    case 5:
    case 6:
    case 15:
    case 16:
      return 5;
    case 22:
      return 7;
    default:
      return 0;
  }
}

base::Result<DeviceID> DecodeDeviceID(std::span<const uint8_t> pdu) {
  // 0xAB is 0x2B (43) with the high bit set, the exception form of this function.
  if (pdu.size() >= 2 && pdu[0] == 0xAB) return base::Err(MakeException(43, pdu[1]));
  // Seven bytes are needed to reach the object count at index 6; bytes 2 to 5 are not examined.
  if (pdu.size() < 7 || pdu[0] != 0x2B || pdu[1] != 0x0E) return base::Err("not a device identification answer");
  DeviceID id;
  const size_t count = pdu[6];
  size_t at = 7;
  for (size_t i = 0; i < count; i++) {
    // A list that ends early is not an error: the objects read so far are kept. The same holds for
    // a value cut short below, which is dropped whole.
    if (at + 2 > pdu.size()) break;
    const uint8_t obj = pdu[at];
    const size_t len = pdu[at + 1];
    if (at + 2 + len > pdu.size()) break;
    std::string value(reinterpret_cast<const char*>(pdu.data() + at + 2), len);
    switch (obj) {
      case 0: id.Vendor = std::move(value); break;
      case 1: id.Product = std::move(value); break;
      case 2: id.Revision = std::move(value); break;
      default: break;
    }
    // Unknown ids are stepped over too, so the objects behind them are still found.
    at += 2 + len;
  }
  return id;
}

}  // namespace modbus
