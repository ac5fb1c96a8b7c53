// The pairing store: issues and checks six-digit pairing codes, issues tokens, keeps only the
// SHA-256 of each token, one record per browser origin, and stores the records in
// pairings.json. One mutex serialises every operation, the file write included; any thread
// may call it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace server {

struct pairRecord {
  std::string Hash;                                 // SHA-256 of the token, 64 lower-case hex
  std::chrono::system_clock::time_point Created;    // stored, never used for decisions
};

std::string hashToken(std::string_view token);

class pairing {
 public:
  explicit pairing(std::string path);

  bool paired(const std::string& origin);
  bool check(const std::string& origin, std::string_view token);
  base::Result<std::string> begin(const std::string& origin);
  base::Result<std::string> finish(const std::string& origin, std::string_view entered);
  void forget(const std::string& origin);  // empty origin: all

  // Test hooks: the monotonic clock for the code rules, the wall clock for `Created`, and the
  // secure random source (fills the buffer or fails).
  std::function<net::TimePoint()> now = [] { return net::Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
  std::function<base::Result<>(std::span<uint8_t>)> random;  // default: the OS's secure source

  // ... the security module completes the private part (records, code, codeFor, codeExp,
  // tries, lastCode, fails, saveLocked).
};

// Reads the store file; a missing, unreadable or malformed file gives an empty store.
std::unique_ptr<pairing> loadPairing(const std::string& path);

}  // namespace server
