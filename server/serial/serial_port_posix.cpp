// The production port provider on POSIX: the ports libserialport lists (it knows which ttyS*
// are real) plus the user's own virtual ports, opened as serial lines (termios).

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <libserialport.h>

#include "modbus/serial_line.h"
#include "server/serial/serial.h"

namespace server {

namespace {

class SystemProvider final : public PortProvider {
 public:
  base::Result<std::vector<std::string>> List() override {
    std::vector<std::string> names;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
      char* msg = sp_last_error_message();
      std::string text = msg != nullptr ? msg : "cannot list the serial ports";
      if (msg != nullptr) sp_free_error_message(msg);
      return base::Err(text);
    }
    for (sp_port** p = ports; p != nullptr && *p != nullptr; ++p) {
      if (const char* n = sp_get_port_name(*p)) names.emplace_back(n);
    }
    sp_free_port_list(ports);

    // The user's own virtual ports, listed only while they exist as character devices.
    for (auto& entry : VirtualPortNames(std::getenv(kSerialPortsEnv), ':')) {
      if (std::find(names.begin(), names.end(), entry) != names.end()) continue;
      struct stat st{};
      if (::stat(entry.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) names.push_back(std::move(entry));
    }
    return names;
  }

  base::Result<std::unique_ptr<OpenPort>> Open(const std::string& name, int baud, Parity parity) override {
    return modbus::OpenSerialLine(name, baud, parity);
  }
};

}  // namespace

// Any path may name a port on POSIX (ptys, USB adapters, links to them).
std::vector<std::string> UnusualVirtualPortNames() { return {}; }

std::shared_ptr<PortProvider> SystemPortProvider() { return std::make_shared<SystemProvider>(); }

}  // namespace server
