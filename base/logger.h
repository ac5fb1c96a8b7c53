// The logger shared by all threads of a program. Each entry is one whole line: the local date
// and time as "YYYY/MM/DD hh:mm:ss ", the message, and a line end when the message lacks one.
// The line goes to every sink in order (console first, then the log file), under one lock, so
// entries from different threads never interleave. Pairing codes and tokens are never logged.
//
// Lines that outside programs can repeat without end (refused requests) go through LogSummed:
// the first of a kind is written as it is, the ones that follow within a minute are only
// counted, and the count is written once that minute is over. The log file sink rotates the
// file by size while the program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"

namespace base {

class Logger {
 public:
  // A sink receives one finished line, prefix and line end included.
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long repeated lines of one kind are counted before their sum is written.
  static constexpr std::chrono::seconds kSumPeriod{60};
  // Kinds counted apart at most; further kinds share one count, so that a flood of ever new
  // kinds neither fills the log nor the memory.
  static constexpr size_t kMaxKinds = 64;

  // `clock` times the summing of repeated lines (tests pass their own); the line prefix always
  // shows the local time.
  explicit Logger(std::vector<Sink> sinks, Clock clock = std::chrono::steady_clock::now);

  // Sinks for the usual outputs: a stdio stream (not owned; it must outlive the logger), and a
  // file opened for appending (shared with the sink, so it stays open while the logger lives).
  static Sink FileSink(std::FILE* f);
  static Sink AppendSink(std::shared_ptr<AppendFile> f);
  // The log file at `path`, appended to and rotated by size: once it is larger than `limit`
  // bytes (so by at most one line), the next line goes to a new file, the full one becoming
  // path + ".old" (replacing an older one). If the rename fails the file grows on and the next try comes after another `limit`
  // bytes; if the file cannot be opened (again), lines go to the other sinks only. Nullptr
  // when the file cannot be opened at all.
  static Sink RotatingFileSink(const std::string& path, uint64_t limit);

  static std::shared_ptr<Logger> ToStderr();
  static std::shared_ptr<Logger> Discard();

  void Log(std::string_view message);

  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    Log(fmt::format(f, std::forward<Args>(args)...));
  }

  // Logs `message` unless a line of the same `kind` (a key the caller picks, such as
  // "refused origin:" followed by the origin) was written less than kSumPeriod ago; then it
  // is only counted, and once the period is over one line gives the count with the latest
  // such message: "MESSAGE (N more like this in the last minute)". A kind quiet for a whole
  // period starts afresh.
  void LogSummed(std::string_view kind, std::string_view message);

  // Writes the counts whose period is over (with `all`, every count not yet written: before
  // the program stops). Log and LogSummed do so themselves; a program calls this now and then
  // (every few seconds) so that the count of a flood that stopped is written without waiting
  // for the next line.
  void FlushSums(bool all = false);

  // "YYYY/MM/DD hh:mm:ss " for the current local time.
  static std::string Prefix();

 private:
  struct Tally {
    std::chrono::steady_clock::time_point since;  // when the kind's last line was written
    uint64_t count = 0;                           // lines counted and not written since then
    std::string latest;                           // the latest of them
  };

  void write(std::string_view message);  // with mu_ held
  void flushSums(std::chrono::steady_clock::time_point now, bool all = false);  // with mu_ held

  std::mutex mu_;
  std::vector<Sink> sinks_;  // guarded by mu_ while writing; fixed after construction
  const Clock clock_;
  std::map<std::string, Tally, std::less<>> tallies_;  // guarded by mu_
  Tally others_;                                       // guarded by mu_; kinds past kMaxKinds
  bool othersOpen_ = false;                            // guarded by mu_
  // The earliest end of a period among the tallies: nothing to flush before it.
  std::chrono::steady_clock::time_point nextDue_ = std::chrono::steady_clock::time_point::max();  // guarded by mu_
};

}  // namespace base
