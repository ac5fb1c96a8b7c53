// The production port provider on Windows: the COM ports the registry lists under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, plus the user's own names from CORVANE_VOZA_SERIAL_PORTS
// (separated by semicolons, as in PATH), listed while the system knows them as devices (Wine
// maps a COM port to a pty through a link in its dosdevices folder, which the registry does
// not show). Ports are opened as serial lines (the Win32 communications API).

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "modbus/serial_line.h"
#include "server/serial/serial.h"

namespace server {

namespace {

std::string narrow(const wchar_t* w, int len) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Whether the system knows `name` ("COM5") as a device.
bool deviceExists(const std::string& name) {
  wchar_t target[1024];
  if (::QueryDosDeviceW(widen(name).c_str(), target, static_cast<DWORD>(std::size(target))) != 0) return true;
  // A device the object namespace does not list (Wine's dosdevices links): ask for it without
  // any access, which neither opens it for use nor takes it from another program.
  HANDLE h = ::CreateFileW(widen("\\\\.\\" + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  const DWORD e = ::GetLastError();
  return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION;  // there, but another program's
}

class SystemProvider final : public PortProvider {
 public:
  base::Result<std::vector<std::string>> List() override {
    std::vector<std::string> names;
    HKEY key = nullptr;
    LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    // No key at all: a computer without serial ports.
    if (rc == ERROR_SUCCESS) {
      for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        DWORD nameLen = static_cast<DWORD>(std::size(valueName));
        wchar_t data[256];
        DWORD dataBytes = sizeof data;
        DWORD type = 0;
        rc = ::RegEnumValueW(key, i, valueName, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataBytes);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;  // a value too long for a port name
        if (type != REG_SZ) continue;
        int chars = static_cast<int>(dataBytes / sizeof(wchar_t));
        while (chars > 0 && data[chars - 1] == L'\0') --chars;
        std::string port = narrow(data, chars);
        if (!port.empty() && std::find(names.begin(), names.end(), port) == names.end()) names.push_back(std::move(port));
      }
      ::RegCloseKey(key);
    } else if (rc != ERROR_FILE_NOT_FOUND) {
      return base::Err("cannot list the serial ports");
    }
    std::sort(names.begin(), names.end());

    for (auto& entry : VirtualPortNames(std::getenv(kSerialPortsEnv), ';', true)) {
      if (std::find(names.begin(), names.end(), entry) != names.end()) continue;
      if (deviceExists(entry)) names.push_back(std::move(entry));
    }
    return names;
  }

  base::Result<std::unique_ptr<OpenPort>> Open(const std::string& name, int baud, Parity parity) override {
    return modbus::OpenSerialLine(name, baud, parity);
  }
};

}  // namespace

std::vector<std::string> UnusualVirtualPortNames() {
  std::vector<std::string> out;
  for (auto& entry : VirtualPortNames(std::getenv(kSerialPortsEnv), ';', true)) {
    if (!IsComPortName(entry)) out.push_back(std::move(entry));
  }
  return out;
}

std::shared_ptr<PortProvider> SystemPortProvider() { return std::make_shared<SystemProvider>(); }

}  // namespace server
