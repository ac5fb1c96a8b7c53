// The serial port pool: one open port and one RTUClient per port name, opened with checked
// line settings, reopened for other settings, closed when idle for more than 120 seconds or
// once its device has gone (and opened again by the next request), dropped on request and
// all closed when the bridge stops. Also lists the computer's ports.
// Any thread may call it; mu_ guards the map and is never held during an exchange.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "modbus/rtu.h"
#include "modbus/serial_line.h"
#include "net/conn.h"

namespace server {

// An open serial port as the pool needs it: what RTUClient needs, plus the control lines.
using modbus::Parity;
using OpenPort = modbus::SerialLine;

// How ports are found and opened (the production one: the system's listing, libserialport on
// POSIX and the registry on Windows, plus the names in CORVANE_VOZA_SERIAL_PORTS; opened as
// modbus::SerialLine). Tests pass their own.
class PortProvider {
 public:
  virtual ~PortProvider() = default;
  virtual base::Result<std::vector<std::string>> List() = 0;
  // 8 data bits, 1 stop bit, the speed and parity.
  virtual base::Result<std::unique_ptr<OpenPort>> Open(const std::string& name, int baud, Parity parity) = 0;
};
std::shared_ptr<PortProvider> SystemPortProvider();

// The environment variable naming extra ports (virtual ones, such as ptys), separated by
// colons on POSIX (like PATH there) and by semicolons on Windows (like PATH there). Only the
// local user sets it; the names still have to exist to be listed.
inline constexpr const char* kSerialPortsEnv = "CORVANE_VOZA_SERIAL_PORTS";

// The names in the variable's value (null: none), split at `sep`, without empty ones and
// without repeats, in the order given; with `trimBlanks`, white space around each name does
// not count (Windows: "COM5; COM7" names COM5 and COM7).
std::vector<std::string> VirtualPortNames(const char* value, char sep, bool trimBlanks = false);

// The names in CORVANE_VOZA_SERIAL_PORTS that do not look like this platform's serial port
// names (on Windows: not COMn), for a note in the log at start-up; they are still listed when
// the system knows a device by that name.
std::vector<std::string> UnusualVirtualPortNames();
// Whether `name` looks like a Windows serial port name: COM and a number, any letter case.
bool IsComPortName(std::string_view name);

class serialPool {
 public:
  // Timing of the pool, injectable so that tests need not sleep through minutes.
  struct Options {
    std::function<net::TimePoint()> now = [] { return net::Clock::now(); };
    net::Duration reapEvery = std::chrono::seconds(30);  // the reaper's interval (real time)
    net::Duration idleLimit = std::chrono::seconds(120);  // idle ports older than this are closed
    net::Duration bootWait = std::chrono::milliseconds(1500);  // pause after DTR and RTS off
  };

  explicit serialPool(std::shared_ptr<PortProvider> provider);
  serialPool(std::shared_ptr<PortProvider> provider, Options opts);
  ~serialPool();  // stops the reaper, closes every port
  serialPool(const serialPool&) = delete;
  serialPool& operator=(const serialPool&) = delete;

  // The port names present on this computer; an empty list when there are none.
  base::Result<std::vector<std::string>> listSerial();
  // The client of the port opened with these settings (baud 0: 115200; parity "": none).
  // The client stays usable after the port is dropped: its exchanges then fail. Once an
  // exchange finds the port's device gone, every exchange of this opening fails with the
  // "not connected" error, and the next get or raw opens the port afresh.
  base::Result<std::shared_ptr<modbus::RTUClient>> get(const std::string& name, int64_t baud, const std::string& parity);
  // Called after an exchange on a client from get has failed: when it found the port's
  // device gone, closes that opening now, so that the system can give the device back
  // (a newer opening of the name is left alone).
  void dropGone(const std::string& name, const modbus::RTUClient* client);
  // Sends a raw frame on the port (always without parity), after the boot wait when `boot`
  // is set or this opening of the port has not had one yet.
  base::Result<modbus::Bytes> raw(const std::string& name, int64_t baud, std::span<const uint8_t> frame,
                                  net::Duration timeout, bool boot);
  // Closes and forgets the port; a name that is not open is no error.
  void drop(const std::string& name);
  void closeAll();

  // One pass of the idle reaper, as the reaper thread makes it every reapEvery.
  void reapIdle();
  // The names of the open ports, in name order (for tests and diagnostics).
  std::vector<std::string> openPorts();

 private:
  // What the client reads and writes through: the open port, watched for the errors that
  // say its device has gone. From the first such error on, the opening is marked gone and
  // every read and write fails with the "not connected" error without touching the port.
  class watchedPort final : public modbus::SerialPort {
   public:
    explicit watchedPort(OpenPort* p) : port_(p) {}
    base::Result<> Close() override { return port_->Close(); }
    base::Result<size_t> Read(std::span<uint8_t> buf) override;
    base::Result<> ResetInputBuffer() override;
    base::Result<> SetReadTimeout(net::Duration d) override { return port_->SetReadTimeout(d); }
    base::Result<size_t> Write(std::span<const uint8_t> data) override;
    bool gone() const { return gone_.load(); }

   private:
    // The error to hand on: the port's own, or the "not connected" one once it has gone.
    base::Error watch(const base::Error& e);
    OpenPort* const port_;
    std::atomic<bool> gone_{false};
  };

  // One open port. The entry owns the port; the client uses it through `line`. Entries are
  // shared with the callers of get and raw, so the port object outlives its closing while an
  // exchange still runs on it (that exchange then fails with the port's error).
  struct serialConn {
    serialConn(std::unique_ptr<OpenPort> p, int b, std::string par, net::TimePoint t)
        : port(std::move(p)), line(port.get()), client(&line), baud(b), parity(std::move(par)), lastUse(t) {}
    const std::unique_ptr<OpenPort> port;
    watchedPort line;
    modbus::RTUClient client;
    const int baud;
    const std::string parity;       // "none", "even" or "odd"
    net::TimePoint lastUse;         // guarded by the pool's mu_
    std::atomic<bool> booted{false};  // the boot wait was handed out for this opening
  };

  // The entry for the port with these settings, opening or reopening it as needed.
  base::Result<std::shared_ptr<serialConn>> conn(const std::string& name, int64_t baud, const std::string& parity);
  // Requires mu_. Closes the entry's port (errors ignored) and removes it.
  void dropLocked(std::map<std::string, std::shared_ptr<serialConn>>::iterator it);
  void reaperLoop();

  const std::shared_ptr<PortProvider> provider_;
  const Options opts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<serialConn>> ports_;  // guarded by mu_
  std::mutex reaperMu_;  // only for the reaper's sleep
  std::condition_variable reaperWake_;
  bool reaperStop_ = false;  // guarded by reaperMu_
  std::thread reaper_;       // last: started after everything it uses, stopped first
};

std::unique_ptr<serialPool> newSerialPool();

}  // namespace server
