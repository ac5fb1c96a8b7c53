// The logger shared by all threads of a program. Each entry is one whole line: the local date
// and time as "YYYY/MM/DD hh:mm:ss ", the message, and a line end when the message lacks one.
// The line goes to every sink in order (console first, then the log file), under one lock, so
// entries from different threads never interleave. Pairing codes and tokens are never logged.
#pragma once

#include <cstdio>
#include <functional>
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

  explicit Logger(std::vector<Sink> sinks);

  // Sinks for the usual outputs: a stdio stream (not owned; it must outlive the logger), and a
  // file opened for appending (shared with the sink, so it stays open while the logger lives).
  static Sink FileSink(std::FILE* f);
  static Sink AppendSink(std::shared_ptr<AppendFile> f);

  static std::shared_ptr<Logger> ToStderr();
  static std::shared_ptr<Logger> Discard();

  void Log(std::string_view message);

  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) {
    Log(fmt::format(f, std::forward<Args>(args)...));
  }

  // "YYYY/MM/DD hh:mm:ss " for the current local time.
  static std::string Prefix();

 private:
  std::mutex mu_;
  std::vector<Sink> sinks_;  // guarded by mu_ while writing; fixed after construction
};

}  // namespace base
