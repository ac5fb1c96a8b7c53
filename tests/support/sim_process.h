// A running cvl-sim for process-level tests: started on its own loopback address with the extra
// flags given (its faults); port 0 lets the system choose, and the address it got is read back
// from its start line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace testsupport {

class SimProcess {
 public:
  explicit SimProcess(const std::string& addr, const std::vector<std::string>& extra = {}) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv = {BinaryPath("cvl-sim"), "-addr", addr, "-demo=false"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p_ = std::make_unique<Process>(argv);
    if (!p_->WaitStderr(" (unit", 30s)) {
      ADD_FAILURE() << "the simulator did not start on " << addr << ": " << p_->Stderr();
      return;
    }
    std::string err = p_->Stderr();
    const std::string marker = "Modbus TCP on ";
    size_t at = err.find(marker) + marker.size();
    addr_ = err.substr(at, err.find(' ', at) - at);
  }
  const std::string& addr() const { return addr_; }
  std::string host() const { return addr_.substr(0, addr_.rfind(':')); }
  std::string port() const { return addr_.substr(addr_.rfind(':') + 1); }
  int portNumber() const { return std::atoi(port().c_str()); }
  void Kill() {
    using namespace std::chrono_literals;
    p_->Signal(SIGKILL);
    p_->Wait(5s);
  }
  Process& proc() { return *p_; }

 private:
  std::unique_ptr<Process> p_;
  std::string addr_;
};

}  // namespace testsupport
