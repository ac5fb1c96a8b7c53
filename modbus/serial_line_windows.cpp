// The serial line on Windows: the Win32 communications API on \\.\COMn. A COM port is
// exclusive: while another program holds it, CreateFileW fails with a sharing (or access)
// error, which becomes the "busy" error. The I/O is overlapped so that Close can wake a read
// or write that waits, from any thread.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "modbus/serial_line.h"

namespace modbus {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, int len) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The system's words for an error code, as our texts write them: lower-case start, no full
// stop, one line.
std::string sysText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string s;
  if (n > 0 && buf != nullptr) s = narrow(buf, static_cast<int>(n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  for (auto& ch : s) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  if (s.empty()) return fmt::format("system error {}", code);
  if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "read COM3: the device does not recognize the command"
base::Error portError(std::string_view op, const std::string& name, DWORD code) {
  return base::Error(fmt::format("{} {}: {}", op, name, sysText(code)));
}

// The codes Windows documents, and its serial drivers give, for a read or write on a port
// whose device has gone: a USB adapter pulled out gives ERROR_DEVICE_NOT_CONNECTED,
// ERROR_DEVICE_REMOVED or ERROR_DEV_NOT_EXIST, and many drivers answer the handle they still
// have with ERROR_BAD_COMMAND, ERROR_GEN_FAILURE, ERROR_NOT_READY or ERROR_ACCESS_DENIED;
// Wine gives ERROR_NOT_READY once the pty behind a COM port has closed.
// ERROR_INVALID_HANDLE is a handle the system has let go of (the port closed by Close is told
// apart before this). ERROR_OPERATION_ABORTED counts only when the I/O was not ended by us.
bool goneCode(DWORD code) {
  switch (code) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_OPERATION_ABORTED:
      return true;
    default:
      return false;
  }
}

// The error of a read or write the system refused; the codes above carry PortGone.
base::Error lineError(std::string_view op, const std::string& name, DWORD code) {
  if (!goneCode(code)) return portError(op, name, code);
  return base::Error::WithDetail(portError(op, name, code).message(), PortGone{});
}

DWORD millis(net::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 0, 600'000));
}

// One open COM port. Close may come from another thread while a read or write waits: it sets
// closed_ev_, which the waiter watches beside its own I/O, waits until nobody uses the handle
// any more, and only then closes it. m_ guards closed_ and users_.
class CommPort final : public SerialLine {
 public:
  CommPort(std::string name, HANDLE h, HANDLE closedEv, int baud)
      : name_(std::move(name)), h_(h), closed_ev_(closedEv), baud_(baud) {}
  ~CommPort() override {
    bool open;
    {
      std::scoped_lock lock(m_);
      open = !closed_;
    }
    if (open) (void)Close();
  }

  base::Result<> Close() override {
    std::unique_lock lock(m_);
    if (closed_) return std::unexpected(portError("close", name_, ERROR_INVALID_HANDLE));
    closed_ = true;
    ::SetEvent(closed_ev_);
    idle_.wait(lock, [&] { return users_ == 0; });
    BOOL ok = ::CloseHandle(h_);
    DWORD err = ::GetLastError();
    ::CloseHandle(closed_ev_);
    if (!ok) return std::unexpected(portError("close", name_, err));
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("read", name_, ERROR_INVALID_HANDLE));
    if (buf.empty()) return size_t{0};
    const DWORD ms = millis(net::Duration(timeout_.load()));
    if (auto t = setReadTimeout(ms); !t) return std::unexpected(t.error());
    // The port's own time-out ends the read; the wait below is only a guard against a driver
    // that ignores it.
    return io(false, buf.data(), static_cast<DWORD>(std::min<size_t>(buf.size(), 65536)), ms + 1000);
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("write", name_, ERROR_INVALID_HANDLE));
    size_t off = 0;
    while (off < data.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 65536));
      // Enough for the bytes to leave at the line speed, twice over, plus slack for the driver.
      const DWORD guard = 3000 + static_cast<DWORD>(static_cast<uint64_t>(chunk) * 20'000 / baud_);
      auto n = io(true, const_cast<uint8_t*>(data.data() + off), chunk, guard);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(portError("write", name_, ERROR_TIMEOUT));
      off += *n;
    }
    return data.size();
  }

  base::Result<> ResetInputBuffer() override {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("flush", name_, ERROR_INVALID_HANDLE));
    if (!::PurgeComm(h_, PURGE_RXCLEAR)) return std::unexpected(portError("flush", name_, ::GetLastError()));
    return {};
  }

  base::Result<> SetReadTimeout(net::Duration d) override {
    timeout_.store(std::max(d, net::Duration::zero()).count());
    return {};
  }

  // A pty behind Wine has no modem lines and refuses these: callers treat that as harmless.
  base::Result<> SetDTR(bool on) override { return escape(on ? SETDTR : CLRDTR); }
  base::Result<> SetRTS(bool on) override { return escape(on ? SETRTS : CLRRTS); }

 private:
  // Marks the handle as in use for one call; ok is false once the port is closed.
  struct Use {
    explicit Use(CommPort* p) : port(p) {
      std::scoped_lock lock(p->m_);
      ok = !p->closed_;
      if (ok) ++p->users_;
    }
    ~Use() {
      if (!ok) return;
      std::scoped_lock lock(port->m_);
      if (--port->users_ == 0) port->idle_.notify_all();
    }
    CommPort* port;
    bool ok = false;
  };

  // Read fields of the port's time-outs. 0: return at once with whatever has arrived. Else the
  // read ends once bytes have come and the line then stays quiet for a few character times,
  // or after ms with nothing (or a part) read. The "first byte or ms" setting (MAXDWORD in
  // both read fields) is not used: Wine's serial ports never end such a read before the
  // buffer is full, so every answer would wait out the guard below. The write fields stay as
  // set at opening.
  base::Result<> setReadTimeout(DWORD ms) {
    std::scoped_lock lock(tm_);
    if (ms == read_ms_) return {};
    COMMTIMEOUTS ct{};
    if (!::GetCommTimeouts(h_, &ct)) return std::unexpected(portError("read", name_, ::GetLastError()));
    ct.ReadTotalTimeoutMultiplier = 0;
    if (ms == 0) {
      ct.ReadIntervalTimeout = MAXDWORD;
      ct.ReadTotalTimeoutConstant = 0;
    } else {
      ct.ReadIntervalTimeout = quietGapMs();
      ct.ReadTotalTimeoutConstant = ms;
    }
    if (!::SetCommTimeouts(h_, &ct)) return std::unexpected(portError("read", name_, ::GetLastError()));
    read_ms_ = ms;
    return {};
  }

  // One overlapped read or write; the count done, 0 when the port's time-out passed first.
  base::Result<size_t> io(bool write, uint8_t* p, DWORD n, DWORD guardMs) {
    const char* op = write ? "write" : "read";
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return std::unexpected(portError(op, name_, ::GetLastError()));
    DWORD done = 0;
    BOOL ok = write ? ::WriteFile(h_, p, n, &done, &ov) : ::ReadFile(h_, p, n, &done, &ov);
    if (!ok) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) {
        ::CloseHandle(ov.hEvent);
        if (!write && err == ERROR_TIMEOUT) return size_t{done};
        return std::unexpected(lineError(op, name_, err));
      }
      HANDLE waits[2] = {ov.hEvent, closed_ev_};
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, guardMs);
      bool closed = w == WAIT_OBJECT_0 + 1;
      const bool cancelled = w != WAIT_OBJECT_0;
      if (cancelled) ::CancelIoEx(h_, &ov);
      ok = ::GetOverlappedResult(h_, &ov, &done, TRUE);
      err = ::GetLastError();
      ::CloseHandle(ov.hEvent);
      if (closed) return std::unexpected(portError(op, name_, ERROR_INVALID_HANDLE));
      if (!ok) {
        // Windows ends a timed-out read with success and the bytes read so far; Wine ends it
        // with ERROR_TIMEOUT. An abort we asked for is the guard's time-out; one we did not
        // ask for is the driver giving up its device.
        if ((cancelled && err == ERROR_OPERATION_ABORTED) || (!write && err == ERROR_TIMEOUT)) return size_t{done};
        return std::unexpected(lineError(op, name_, err));
      }
      return size_t{done};
    }
    ::CloseHandle(ov.hEvent);
    return size_t{done};
  }

  // Three character times at the line speed (11 bits each), at least 2 ms: a longer pause
  // between bytes ends a read.
  DWORD quietGapMs() const { return std::max<DWORD>(2, static_cast<DWORD>((3 * 11 * 1000 + baud_ - 1) / baud_)); }

  base::Result<> escape(DWORD fn) {
    Use use(this);
    if (!use.ok) return std::unexpected(portError("set line", name_, ERROR_INVALID_HANDLE));
    if (!::EscapeCommFunction(h_, fn)) return std::unexpected(portError("set line", name_, ::GetLastError()));
    return {};
  }

  const std::string name_;
  const HANDLE h_;
  const HANDLE closed_ev_;  // manual-reset event, set once Close has begun
  const int baud_;
  std::atomic<net::Duration::rep> timeout_{0};
  std::mutex tm_;                // guards read_ms_ and the port's time-out settings
  DWORD read_ms_ = MAXDWORD - 1;  // the read time-out last given to the port
  std::mutex m_;
  std::condition_variable idle_;
  bool closed_ = false;  // guarded by m_
  int users_ = 0;        // guarded by m_
};

bool supportedSpeed(int baud) {
  for (int s : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}) {
    if (s == baud) return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<SerialLine>> OpenSerialLine(const std::string& name, int baud, Parity parity) {
  if (!supportedSpeed(baud)) return std::unexpected(portError("open", name, ERROR_INVALID_PARAMETER));
  // COM10 and above are reachable only through the device namespace; it serves COM1 too.
  const std::string path = name.rfind("\\\\", 0) == 0 ? name : "\\\\.\\" + name;
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* no sharing */, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) {
      return std::unexpected(base::Error::WithDetail(portError("open", name, err).message(), PortBusy{}));
    }
    // No such port (any more): a name still listed while its device has just gone.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DEVICE_NOT_CONNECTED ||
        err == ERROR_DEVICE_REMOVED || err == ERROR_DEV_NOT_EXIST) {
      return std::unexpected(base::Error::WithDetail(portError("open", name, err).message(), PortGone{}));
    }
    return std::unexpected(portError("open", name, err));
  }
  auto fail = [&](DWORD err) {
    ::CloseHandle(h);
    return std::unexpected(portError("open", name, err));
  };

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return fail(::GetLastError());
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.StopBits = ONESTOPBIT;
  dcb.Parity = parity == Parity::Even ? EVENPARITY : parity == Parity::Odd ? ODDPARITY : NOPARITY;
  dcb.fParity = parity != Parity::None;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(h, &dcb)) return fail(::GetLastError());

  COMMTIMEOUTS ct{};
  ct.ReadIntervalTimeout = MAXDWORD;  // reads return at once until a time-out is set
  ct.WriteTotalTimeoutMultiplier = static_cast<DWORD>(20'000 / baud + 1);
  ct.WriteTotalTimeoutConstant = 2000;
  if (!::SetCommTimeouts(h, &ct)) return fail(::GetLastError());
  ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);

  HANDLE closedEv = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closedEv == nullptr) return fail(::GetLastError());
  return std::make_unique<CommPort>(name, h, closedEv, baud);
}

}  // namespace modbus
