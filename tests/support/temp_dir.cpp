// The parts of the process-level support that unit tests use too, on every platform: free
// ports, temporary folders, whole-file reads and writes.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "net/conn.h"
#include "tests/support/subprocess.h"

namespace testsupport {

int FreePort() {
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
