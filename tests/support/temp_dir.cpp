// The parts of the process-level support that unit tests use too, on every platform: free
// ports, temporary folders, whole-file reads and writes.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "net/conn.h"
#include "tests/support/subprocess.h"

namespace testsupport {

int FreePort() {
  // Below the range that the system hands out for port 0 and for the local end of outgoing
  // connections (from 32768 on Linux, 49152 on Windows): a port from that range can be taken
  // by any connection that a test running beside this one makes before the caller binds it.
  // At random, so that test programs running side by side seldom pick the same one; checked
  // by listening on it; never the same twice in one program.
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng{std::random_device{}()};
  std::scoped_lock lock(mu);
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = pick(rng);
    if (given.contains(port)) continue;
    if (auto ln = net::Listener::Listen("127.0.0.1:" + std::to_string(port)); ln) {
      given.insert(port);
      return port;
    }
  }
  auto ln = net::Listener::Listen("127.0.0.1:0");
  return ln ? (*ln)->Port() : 0;
}

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device rd;
  for (int tries = 0; tries < 100; ++tries) {
    const std::filesystem::path p = base / ("cvtest-" + std::to_string(rd() % 1000000000u));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
      path_ = p.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

}  // namespace testsupport
