// The pairing store: issues and checks six-digit pairing codes, issues tokens, keeps only the
// SHA-256 of each token, one record per browser origin, and stores the records in
// pairings.json. One mutex serialises every operation, the file write included; any thread
// may call it. Sessions that proved a pairing ask stillPaired before each device operation,
// which never waits for that mutex (nor for the disk).
#pragma once

#include <atomic>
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
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace server {

struct pairRecord {
  std::string Hash;                                 // SHA-256 of the token, 64 lower-case hex
  std::chrono::system_clock::time_point Created;    // stored, never used for decisions
};

std::string hashToken(std::string_view token);

// The detail of a store error whose file could not be written, found with Error::As: the full
// reason with the file's path, for the log and the console. The error's own message, which
// the page shows, names only the reason ("Corvane Voza cannot save its pairings: read-only
// file system").
struct pairingSaveFailure {
  std::string detail;
};

class pairing {
 public:
  explicit pairing(std::string path);

  bool paired(const std::string& origin);
  // Whether the token belongs to the origin's record. On success `epoch`, when given, receives
  // the proof's mark for stillPaired.
  bool check(const std::string& origin, std::string_view token, uint64_t* epoch = nullptr);
  base::Result<std::string> begin(const std::string& origin);
  // Checks the code as the user typed it (blanks anywhere ignored) and pairs the origin: the
  // new token, and the proof's mark in `epoch` when given. When the store cannot be saved,
  // nothing changes in memory either (the code is used up all the same).
  base::Result<std::string> finish(const std::string& origin, std::string_view entered, uint64_t* epoch = nullptr);
  // Whether a code is waiting to be typed: false once it has been used to pair or given up
  // after too many wrong tries (an expired code counts until the next begin).
  bool codeOpen();
  // Removes the origin's record (all records for an empty origin), signs out the sessions that
  // proved it (stillPaired) and saves the store. The change in memory stands even when the
  // save fails; the save's error is returned (the session operation only logs it).
  base::Result<> forget(const std::string& origin);
  // Forgets what the user named on the command line and saves the store: an origin with its
  // scheme ("http://localhost:5173") names exactly that origin; a site without one
  // ("localhost:5173") names every paired origin with that host and port, letter case
  // ignored. Returns the origins forgotten, in ascending order; when none matched nothing is
  // saved. An empty site forgets every origin.
  base::Result<std::vector<std::string>> ForgetSite(std::string_view site);

  // Whether a session that proved a pairing of `origin` (check or finish gave it `epoch`) may
  // still use it: false once that origin has been forgotten since. Refreshes `epoch` when the
  // answer is yes. Never takes the store's main lock.
  bool stillPaired(const std::string& origin, std::atomic<uint64_t>& epoch);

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
  static constexpr size_t kReplacedKept = 16;    // replaced codes recognised as expired

 private:
  friend std::unique_ptr<pairing> loadPairing(const std::string& path);

  // Requires mu_. Writes records_ to path_ + ".tmp" (0600) and renames it over path_, creating
  // the folder (0700) when it is missing, so a reader never sees a half-written store.
  base::Result<> saveLocked();
  // Requires mu_. A number below 1,000,000, every value equally likely, as six digits.
  base::Result<std::string> drawCodeLocked();
  // Requires mu_. Ends the pending code (used, voided or replaced for another origin) and
  // forgets the codes it had replaced; every copy is wiped.
  void dropCodeLocked();
  // Requires mu_. Removes these origins' records, marks their proofs as forgotten, and saves.
  base::Result<> forgetLocked(const std::vector<std::string>& origins);

  std::mutex mu_;
  const std::string path_;                      // constant after construction
  std::map<std::string, pairRecord> records_;   // guarded by mu_; key: the origin as sent
  std::string code_;                            // guarded by mu_; empty: no code
  std::string codeFor_;                         // guarded by mu_
  net::TimePoint codeExp_{};                    // guarded by mu_
  int tries_ = 0;                               // guarded by mu_; wrong entries for code_
  std::optional<net::TimePoint> lastCode_;      // guarded by mu_; none before the first code
  // Guarded by mu_. Earlier codes of codeFor_ that a newer one replaced while code_ is pending,
  // oldest first: typing one of them is an expired code, not a wrong one. Emptied whenever
  // code_ ends or goes to another origin.
  std::deque<std::string> replaced_;
  std::deque<net::TimePoint> fails_;            // guarded by mu_; wrong entries, all origins, last minute

  // Proof marks: forgets_ counts the forgets so far; lastForget_ holds, for each origin ever
  // forgotten, the count right after its last forget. A proof taken at count N is void once
  // its origin's entry exceeds N. Both change under mu_ and epochMu_ together; epochMu_ is
  // never held for anything slow.
  std::atomic<uint64_t> forgets_{0};
  std::mutex epochMu_;
  std::map<std::string, uint64_t> lastForget_;  // guarded by epochMu_
};

// Reads the store file; a missing, unreadable or malformed file gives an empty store.
std::unique_ptr<pairing> loadPairing(const std::string& path);

}  // namespace server
