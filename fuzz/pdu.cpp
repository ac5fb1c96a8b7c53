// The Modbus PDU codec: a request taken from the front of the input is encoded and its answer
// (the rest of the input) decoded against it; the same bytes go through the device
// identification decoder. Checks what every caller relies on: a decoded answer has exactly
// the requested number of entries, bits are 0 or 1, encoder refusals wrap ErrBadRequest, and
// encoded PDUs have the length of their function's layout.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "modbus/pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  modbus::Request req;
  req.Fn = in.u8();
  req.Addr = in.u16();
  req.Count = in.u16();
  // A few values for writes: their number is one byte, scaled so long writes occur too.
  size_t nvals = in.u8();
  if (nvals & 0x80) nvals = (nvals & 0x7f) * 16;
  for (size_t i = 0; i < nvals; i++) req.Values.push_back(uint16_t(i * 7919 + req.Addr));
  // The members of 22 and 23 from those already taken, so that the input's layout stays as it was.
  req.And = uint16_t(req.Addr ^ 0xA5A5);
  req.Or = req.Count;
  req.WriteAddr = uint16_t(req.Addr + req.Count);
  auto pdu = in.rest();

  auto enc = modbus::EncodePDU(req);
  if (enc) {
    size_t n = req.Values.size();
    size_t want = 0;
    switch (req.Fn) {
      case 1: case 2: case 3: case 4: case 5: case 6: want = 5; break;
      case 15: want = 6 + (n + 7) / 8; break;
      case 16: want = 6 + 2 * n; break;
      case 22: want = 7; break;
      case 23: want = 10 + 2 * n; break;
      default: fuzz::Fail("encoder accepted an unsupported function");
    }
    FUZZ_CHECK(enc->size() == want);
    FUZZ_CHECK(enc->size() <= 253);
    FUZZ_CHECK((*enc)[0] == req.Fn);
    FUZZ_CHECK(modbus::ExpectedLen(req) > 0);
  } else {
    FUZZ_CHECK(enc.error().Is(modbus::ErrBadRequest), enc.error().message());
    FUZZ_CHECK(enc.error().message().rfind("bad request: ", 0) == 0, enc.error().message());
  }

  auto res = modbus::DecodePDU(req, pdu);
  if (res) {
    switch (req.Fn) {
      case 1: case 2:
        FUZZ_CHECK(res->Bits && !res->Regs);
        FUZZ_CHECK(res->Bits->size() == req.Count);
        for (uint8_t b : *res->Bits) FUZZ_CHECK(b == 0 || b == 1);
        break;
      case 3: case 4: case 23:
        FUZZ_CHECK(res->Regs && !res->Bits);
        FUZZ_CHECK(res->Regs->size() == req.Count);
        break;
      case 5: case 6: case 15: case 16: case 22:
        FUZZ_CHECK(!res->Bits && !res->Regs);
        break;
      default:
        fuzz::Fail("decoder accepted an unknown function");
    }
  } else if (const auto* ex = res.error().As<modbus::Exception>()) {
    FUZZ_CHECK(pdu.size() >= 2 && pdu[0] == (req.Fn | 0x80));
    FUZZ_CHECK(ex->Fn == req.Fn && ex->Code == pdu[1]);
    FUZZ_CHECK(!ex->Error().empty());
  } else {
    FUZZ_CHECK(!res.error().message().empty());
  }

  auto id = modbus::DecodeDeviceID(pdu);
  if (id) {
    FUZZ_CHECK(pdu.size() >= 7);
    FUZZ_CHECK(id->Vendor.size() <= 255 && id->Product.size() <= 255 && id->Revision.size() <= 255);
  }
  return 0;
}
