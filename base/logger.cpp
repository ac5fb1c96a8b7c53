#include "base/logger.h"

#include <ctime>

#include "base/os.h"

namespace base {

Logger::Logger(std::vector<Sink> sinks) : sinks_(std::move(sinks)) {}

Logger::Sink Logger::FileSink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  };
}

Logger::Sink Logger::AppendSink(std::shared_ptr<AppendFile> f) {
  return [f = std::move(f)](std::string_view line) { f->Write(line); };
}

std::shared_ptr<Logger> Logger::ToStderr() {
  return std::make_shared<Logger>(std::vector<Sink>{FileSink(stderr)});
}

std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>(std::vector<Sink>{}); }

std::string Logger::Prefix() {
  const std::tm tm = ToLocalTime(std::time(nullptr)).tm;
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
