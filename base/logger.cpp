#include "base/logger.h"

#include <ctime>

#include "base/os.h"

namespace base {

Logger::Logger(std::vector<Sink> sinks, Clock clock) : sinks_(std::move(sinks)), clock_(std::move(clock)) {}

Logger::Sink Logger::FileSink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  };
}

Logger::Sink Logger::AppendSink(std::shared_ptr<AppendFile> f) {
  return [f = std::move(f)](std::string_view line) { f->Write(line); };
}

namespace {

// The state of a rotating log file; only ever used under the logger's lock.
struct rotatingFile {
  std::string path;
  uint64_t limit;
  std::unique_ptr<AppendFile> file;
  uint64_t size;  // as far as this program wrote it

  void write(std::string_view line) {
    if (size > limit) rotate();
    if (!file) return;
    file->Write(line);
    size += line.size();
  }

  void rotate() {
    file.reset();  // closed first: Windows renames no open file
    (void)RenameReplacing(path, path + ".old");
    auto f = AppendFile::Open(path);
    if (!f) return;  // the log goes on in the other sinks
    file = std::move(*f);
    // After a failed rename the file is as large as before; the next try comes after another
    // limit's worth of lines instead of at every line.
    size = 0;
  }
};

}  // namespace

Logger::Sink Logger::RotatingFileSink(const std::string& path, uint64_t limit) {
  auto f = AppendFile::Open(path);
  if (!f) return nullptr;
  auto state = std::make_shared<rotatingFile>(rotatingFile{path, limit, std::move(*f), FileSize(path).value_or(0)});
  return [state](std::string_view line) { state->write(line); };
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

void Logger::write(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  for (const Sink& s : sinks_) s(line);
}

void Logger::flushSums(std::chrono::steady_clock::time_point now, bool all) {
  if (now < nextDue_ && !all) return;
  nextDue_ = std::chrono::steady_clock::time_point::max();
  for (auto it = tallies_.begin(); it != tallies_.end();) {
    Tally& t = it->second;
    if (now - t.since >= kSumPeriod || (all && t.count > 0)) {
      if (t.count == 0) {
        it = tallies_.erase(it);  // quiet for a whole period: the next line is written again
        continue;
      }
      write(fmt::format("{} ({} more like this in the last minute)", t.latest, t.count));
      t = Tally{now, 0, {}};
    }
    nextDue_ = std::min(nextDue_, t.since + kSumPeriod);
    ++it;
  }
  if (othersOpen_) {
    if (now - others_.since >= kSumPeriod || (all && others_.count > 0)) {
      if (others_.count == 0) {
        othersOpen_ = false;
      } else {
        write(fmt::format("{} more lines of other kinds in the last minute; the latest: {}", others_.count,
                          others_.latest));
        others_ = Tally{now, 0, {}};
      }
    }
    if (othersOpen_) nextDue_ = std::min(nextDue_, others_.since + kSumPeriod);
  }
}

void Logger::Log(std::string_view message) {
  std::scoped_lock lock(mu_);
  flushSums(clock_());
  write(message);
}

void Logger::LogSummed(std::string_view kind, std::string_view message) {
  const auto now = clock_();
  std::scoped_lock lock(mu_);
  flushSums(now);
  if (auto it = tallies_.find(kind); it != tallies_.end()) {
    ++it->second.count;
    it->second.latest.assign(message);
    return;
  }
  if (tallies_.size() < kMaxKinds) {
    write(message);
    tallies_.emplace(std::string(kind), Tally{now, 0, {}});
    nextDue_ = std::min(nextDue_, now + kSumPeriod);
    return;
  }
  if (!othersOpen_) {
    othersOpen_ = true;
    others_ = Tally{now, 0, {}};
    nextDue_ = std::min(nextDue_, now + kSumPeriod);
  }
  ++others_.count;
  others_.latest.assign(message);
}

void Logger::FlushSums(bool all) {
  std::scoped_lock lock(mu_);
  flushSums(clock_(), all);
}

}  // namespace base
