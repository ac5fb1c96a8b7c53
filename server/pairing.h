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
#include <optional>
#include <span>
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
  // Removes the origin's record (all records for an empty origin) and saves the store. The
  // change in memory stands even when the save fails; the save's error is returned so that
  // the unpair command can say so (the session operation ignores it).
  base::Result<> forget(const std::string& origin);

  // Test hooks: the monotonic clock for the code rules, the wall clock for `Created`, and the
  // secure random source (fills the buffer or fails).
  std::function<net::TimePoint()> now = [] { return net::Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
  std::function<base::Result<>(std::span<uint8_t>)> random;  // default: the OS's secure source

  // Rules of the code, fixed.
  static constexpr auto kCodeLifetime = std::chrono::minutes(5);
  static constexpr auto kCodeSpacing = std::chrono::seconds(2);
  static constexpr int kTriesPerCode = 5;    // the 5th wrong entry voids the code
  static constexpr auto kFailWindow = std::chrono::seconds(60);
  static constexpr size_t kFailsPerWindow = 10;  // wrong entries in the window that block all entries
  static constexpr size_t kTokenBytes = 32;      // also the shortest token check accepts

 private:
  friend std::unique_ptr<pairing> loadPairing(const std::string& path);

  // Requires mu_. Writes records_ to path_ + ".tmp" (0600) and renames it over path_, creating
  // the folder (0700) when it is missing, so a reader never sees a half-written store.
  base::Result<> saveLocked();
  // Requires mu_. A number below 1,000,000, every value equally likely, as six digits.
  base::Result<std::string> drawCodeLocked();

  std::mutex mu_;
  const std::string path_;                      // constant after construction
  std::map<std::string, pairRecord> records_;   // guarded by mu_; key: the origin as sent
  std::string code_;                            // guarded by mu_; empty: no code
  std::string codeFor_;                         // guarded by mu_
  net::TimePoint codeExp_{};                    // guarded by mu_
  int tries_ = 0;                               // guarded by mu_; wrong entries for code_
  std::optional<net::TimePoint> lastCode_;      // guarded by mu_; none before the first code
  std::deque<net::TimePoint> fails_;            // guarded by mu_; wrong entries, all origins, last minute
};

// Reads the store file; a missing, unreadable or malformed file gives an empty store.
std::unique_ptr<pairing> loadPairing(const std::string& path);

}  // namespace server
