#include "base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace base {

Logger::Logger(std::vector<Sink> sinks) : sinks_(std::move(sinks)) {}

Logger::Sink Logger::FileSink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  };
}

Logger::Sink Logger::FdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::shared_ptr<Logger> Logger::ToStderr() {
  return std::make_shared<Logger>(std::vector<Sink>{FileSink(stderr)});
}

std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>(std::vector<Sink>{}); }

std::string Logger::Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Logger::Log(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::scoped_lock lock(mu_);
  for (const Sink& s : sinks_) s(line);
}

}  // namespace base
