// The answer assembly of the Modbus RTU client: a stand-in serial port serves the fuzz bytes
// as what the device sends, in chunks whose sizes come from the input, with quiet reads (the
// read time-out passing without data) where the input says so. Both RTUClient::Do (through
// once) and RTUClient::Raw are driven by it.
//
// Checks: Do's successful answers have exactly the requested entries; Raw's answers are 4 to
// 256 bytes, start with the address of the frame sent and end in a valid CRC; nothing reads
// past the bytes the port handed out. The port never blocks: once the input is used up it
// fails at once, except when the input asks for a silent device, which is then silent for
// the (short) time-out.
#include <chrono>
#include <cstring>
#include <thread>

#include "fuzz/fuzz_input.h"
#include "modbus/pdu.h"
#include "modbus/rtu.h"

namespace {

class FuzzPort : public modbus::SerialPort {
 public:
  FuzzPort(std::span<const uint8_t> script, bool silentAtEnd) : script_(script), silent_(silentAtEnd) {}
  base::Result<> Close() override { return {}; }
  base::Result<> ResetInputBuffer() override { return {}; }
  base::Result<> SetReadTimeout(net::Duration d) override {
    FUZZ_CHECK(d > net::Duration::zero(), "read time-out of zero or less");
    timeout_ = d;
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    written_ += data.size();
    return data.size();
  }
  // The script: a byte c, then (c & 0x3f) bytes of answer; c with 0x40 set is a quiet read
  // instead, c with 0x80 set a read error.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    FUZZ_CHECK(!buf.empty());
    if (pos_ >= script_.size()) {
      if (!silent_) return base::Err("the serial port was disconnected");
      std::this_thread::sleep_for(timeout_);
      return size_t{0};
    }
    uint8_t c = script_[pos_++];
    if (c & 0x80) return base::Err("read error on the serial port");
    if (c & 0x40) return size_t{0};
    size_t n = std::min<size_t>({size_t(c & 0x3f) + 1, buf.size(), script_.size() - pos_});
    std::memcpy(buf.data(), script_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t written() const { return written_; }

 private:
  std::span<const uint8_t> script_;
  bool silent_;
  size_t pos_ = 0;
  size_t written_ = 0;
  net::Duration timeout_{};
};

bool crcOK(std::span<const uint8_t> f) {
  if (f.size() < 4) return false;
  uint16_t c = modbus::CRC16(f.first(f.size() - 2));
  return f[f.size() - 2] == (c & 0xff) && f[f.size() - 1] == (c >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.u8();
  const auto timeout = std::chrono::milliseconds(2);
  if ((mode & 1) == 0) {
    modbus::Request req;
    uint8_t unit = in.u8();
    req.Fn = in.u8();
    req.Addr = in.u16();
    req.Count = in.u16() % 2100;
    size_t n = in.u8();
    for (size_t i = 0; i < n; i++) req.Values.push_back(uint16_t(i));
    int retries = (mode >> 1) & 3;
    FuzzPort port(in.rest(), (mode & 8) != 0);
    modbus::RTUClient c(&port);
    c.retryPause = std::chrono::milliseconds(0);
    auto r = c.Do(unit, req, timeout, retries);
    if (r) {
      if (req.Fn <= 2) FUZZ_CHECK(r->Bits && r->Bits->size() == req.Count);
      if (req.Fn == 3 || req.Fn == 4 || req.Fn == 23) FUZZ_CHECK(r->Regs && r->Regs->size() == req.Count);
    }
  } else {
    size_t flen = in.u8() + 1;  // 1..256, and 257 below
    if (mode & 2) flen++;
    auto frame = in.take(flen);
    FuzzPort port(in.rest(), (mode & 8) != 0);
    modbus::RTUClient c(&port);
    auto r = c.Raw(frame, timeout, (mode & 4) ? [] {} : std::function<void()>());
    if (frame.size() < 4 || frame.size() > 256) {
      FUZZ_CHECK(!r && port.written() == 0);
    }
    if (r) {
      FUZZ_CHECK(r->size() >= 4 && r->size() <= 256);
      FUZZ_CHECK((*r)[0] == frame[0]);
      FUZZ_CHECK(crcOK(*r));
    }
  }
  return 0;
}
