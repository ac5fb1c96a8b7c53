// corvane-voza: the bridge program. Without a command it runs the bridge on 127.0.0.1 until it
// is interrupted or terminated; the commands allow, disallow, unpair and version change a
// setting, forget pairings or print the version, and exit.
//
// Threads: main parses, runs a command or serves HTTP; the stop watcher is the only thread
// that takes stop requests (they are caught before the first thread starts); one more writes
// the counts of repeated log lines; everything else runs on the server's own threads.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/logger.h"
#include "base/text.h"
#include "cmd/corvane-voza/code_display.h"
#include "cmd/corvane-voza/console.h"
#include "cmd/corvane-voza/notify.h"
#include "cmd/corvane-voza/stop_signal.h"
#include "net/ip.h"
#include "server/access/pairing.h"
#include "server/access/security.h"
#include "server/server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Corvane Voza {}\n\nUsage:\n"
    "  corvane-voza [flags]            run the bridge\n"
    "  corvane-voza allow <ip|cidr>    allow an address outside your local network\n"
    "  corvane-voza disallow <ip|cidr> remove it again\n"
    "  corvane-voza unpair [site]      forget paired browsers\n"
    "  corvane-voza version            print the version\n\nFlags:\n";

constexpr uint64_t kLogLimit = 5 * 1024 * 1024;  // a larger voza.log is rotated at start-up
// While running, a larger one is rotated before its next line. Above the start-up limit, so
// that a log which was just under it at the start is not cut off after its first lines.
constexpr uint64_t kRunningLogLimit = kLogLimit + 1024 * 1024;

// How often the counts of repeated log lines are looked at, so that a flood that stopped has
// its count written within a few seconds of its minute.
constexpr auto kSumFlushEvery = 5s;

// How long a stop may take: the device connections are closed without waiting for running
// exchanges, and whatever still blocks after this is cut off by ending the process.
constexpr auto kStopLimit = 800ms;

void writeTo(std::FILE* f, std::string_view s) { voza::WriteText(f, s); }
void writeStderr(std::string_view s) { writeTo(stderr, s); }

// The single way the program gives up: the message, then status 1. In a console window of
// its own (a double-click, a desktop launcher) it first waits for Enter, so that the window
// stays readable; from a shell, a batch file or a script it never waits. Threads of a
// half-started bridge may still run, so the process ends without running destructors.
[[noreturn]] void failText(const std::string& message) {
  std::fflush(stdout);
  if (!voza::ConsoleOfItsOwn()) {
    writeStderr(message + "\n");
    std::_Exit(1);
  }
  writeStderr(message + "\nPress Enter to close.\n");
  // Ctrl+C still closes the window while we wait, even when the bridge had caught it.
  voza::ReleaseStopRequests();
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF || c == '\n') break;
  }
  std::_Exit(1);
}

template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) {
  failText(fmt::format(f, std::forward<Args>(args)...));
}

// The platform's folder for settings joined with CorvaneVoza; CorvaneVoza in the current
// folder when the platform names none.
std::string defaultDir() {
  std::string base = base::UserConfigDir();
  if (base.empty()) return "CorvaneVoza";
  return base::JoinPath(base, "CorvaneVoza");
}

// Taken by the thread that stops the bridge before it ends the process, and by main when
// serving ends, so exactly one of the two finishes the process in order.
std::mutex ending;

// The stop watcher. The first request logs "stopping", closes the server and ends the process
// with status 0, on a thread of its own; a second request, or the time limit, ends the process
// at once whatever that thread is still waiting for.
[[noreturn]] void watchStop(server::Server* s, std::shared_ptr<base::Logger> log) {
  voza::WaitForStopRequest();
  try {
    std::thread([s, log] {
      ending.lock();  // held until the process ends
      log->FlushSums(true);  // the counts of the minute under way, too
      log->Log("stopping");
      s->Close();
      std::fflush(stdout);
      // Open sessions and running operations are not waited for.
      std::_Exit(0);
    }).detach();
  } catch (...) {
    std::_Exit(0);  // no thread to be had: stop at once
  }
  voza::WaitForStopRequest(kStopLimit);
  std::_Exit(0);
}

[[noreturn]] void run(const std::string& dir, int64_t port, std::vector<std::string> allow,
                      std::vector<std::string> origins, int64_t connections, bool noNotify) {
  // Before any thread exists, so every thread leaves stop requests to the watcher.
  voza::CatchStopRequests();

  // Without its folder the bridge could keep no pairing: better to say so now than at the
  // first pairing.
  if (auto made = base::MakeDirs(dir); !made) {
    fail("Corvane Voza cannot use {} as its settings folder: {}", dir, made.error().message());
  }

  const std::string logPath = base::JoinPath(dir, "voza.log");
  if (auto size = base::FileSize(logPath); size && *size > kLogLimit) {
    (void)base::RenameReplacing(logPath, logPath + ".old");
  }
  // Kept open until the process ends: session threads may log up to the last moment.
  auto console = std::make_shared<voza::CodeConsole>(stdout);
  std::vector<base::Logger::Sink> sinks{[console](std::string_view line) { console->Line(line); }};
  if (auto file = base::Logger::RotatingFileSink(logPath, kRunningLogLimit)) sinks.push_back(std::move(file));
  auto log = std::make_shared<base::Logger>(std::move(sinks));
  for (const std::string& line : server::IgnoredSettings(server::Config{0, allow, origins, connections})) log->Log(line);

  // Lives as long as the process: session threads and the watcher use it until the very end.
  static server::Server* s = nullptr;
  s = server::Server::New(dir, port, std::move(allow), std::move(origins), log).release();
  s->httpConns = server::HTTPConnLimit(server::Config{0, {}, {}, connections});
  s->ShowCode = voza::CodeDisplay(noNotify, console, voza::notify);
  s->CodeGone = [console] {
    console->CodeGone();
    voza::closeNotice();
  };

  if (auto r = s->Listen(); !r) {
    fail("Corvane Voza could not start on 127.0.0.1:{}: {}\nIt may already be running in another window.", s->Port(),
         r.error().message());
  }
  log->Logf("Corvane Voza {} is running on 127.0.0.1:{} (this computer only). Settings: {}", server::kVersion,
            s->Port(), dir);
  voza::WriteText(stdout, "Leave this window open while you use Connect PLC > Network in Corvane. Press Ctrl+C to stop.\n");

  std::thread(watchStop, s, log).detach();
  std::thread([log] {
    for (;;) {
      std::this_thread::sleep_for(kSumFlushEvery);
      log->FlushSums();
    }
  }).detach();

  base::Error err = s->Serve();
  ending.lock();  // a stop being handled ends the process itself
  log->Logf("stopped: {}", err.message());
  std::fflush(stdout);
  // Ends the process, closing the log; threads still serving sessions end with it.
  std::_Exit(0);
}

int changeAllow(const std::string& command, const std::vector<std::string>& args, const std::string& dir,
                int64_t port, const server::Config& cfg) {
  if (args.size() != 2) {
    fail("usage: corvane-voza {} <ip address or network, for example 203.0.113.7 or 203.0.113.0/28>", command);
  }
  std::string entry(base::TrimSpace(args[1]));
  if (!net::IP::Parse(entry) && !net::Prefix::Parse(entry)) {
    fail("{} is not an IP address or network", base::Quote(entry));
  }
  const bool adding = command == "allow";
  // Nothing to do is said, and config.json is left as it is (a -port given along is not
  // stored either).
  if (adding && server::AllowEntryIsLocal(entry)) {
    fmt::print("{} is on your local network and needs no allowing. Nothing changed.\n", entry);
    return 0;
  }
  if (!adding && std::find(cfg.Allow.begin(), cfg.Allow.end(), entry) == cfg.Allow.end()) {
    fmt::print("{} was not allowed. Nothing changed. Extra allowed addresses: {}\n", entry, base::FormatList(cfg.Allow));
    return 0;
  }
  // Exact copies go, so allowing an entry again moves it to the end instead of doubling it.
  std::vector<std::string> list;
  for (const std::string& a : cfg.Allow) {
    if (a != entry) list.push_back(a);
  }
  if (adding) list.push_back(entry);
  if (auto r = server::SaveConfig(dir, server::Config{port, list, cfg.Origins, cfg.Connections}); !r) fail("cannot save: {}", r.error().message());
  fmt::print("Saved. Extra allowed addresses: {}\nRestart Corvane Voza if it is running.\n", base::FormatList(list));
  return 0;
}

// The text of a save failure for the console: the whole reason, the file's path included.
std::string saveFailureText(const base::Error& e) {
  if (const auto* f = e.As<server::pairingSaveFailure>()) return f->detail;
  return e.message();
}

int unpair(const std::vector<std::string>& args, const std::string& dir, int64_t port, const server::Config& cfg) {
  auto s = server::Server::New(dir, port, cfg.Allow, cfg.Origins, base::Logger::Discard());
  const std::string site = args.size() > 1 ? args[1] : std::string();
  auto gone = s->pair->ForgetSite(site);
  if (!gone) fail("cannot save: {}", saveFailureText(gone.error()));
  if (!site.empty() && gone->empty()) fail("no paired site matches {}", site);
  // The site as the console shows it may stand for more than one origin: say which went.
  if (!site.empty() && (gone->size() != 1 || (*gone)[0] != site)) {
    for (const std::string& origin : *gone) fmt::print("Forgot {}\n", origin);
  }
  fmt::print("Done. Browsers will ask for a new pairing code. Restart Corvane Voza if it is running.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  voza::PrepareConsole();
  std::string dir;
  int64_t port = 0;
  bool noNotify = false, showVersion = false;
  base::FlagSet flags("corvane-voza");
  flags.String(&dir, "dir", defaultDir(), "folder for settings, pairings and the log");
  flags.Int(&port, "port", 0, "port on 127.0.0.1 (default 8547)");
  flags.Bool(&noNotify, "no-notify", false, "show pairing codes only in this window");
  flags.Bool(&showVersion, "version", false, "print the version");
  // Asked for (-h): on standard output; after a mistake: on standard error.
  auto usage = [&flags](std::FILE* to) { writeTo(to, fmt::format(kUsage, server::kVersion) + flags.Defaults()); };
  auto flagError = [&usage](const std::string& complaint) {
    writeStderr(complaint + "\n");
    usage(stderr);
    return 2;
  };

  switch (flags.Parse(voza::Arguments(argc, argv))) {
    case base::FlagSet::ParseResult::Help:
      usage(stdout);
      return 0;
    case base::FlagSet::ParseResult::Error:
      return flagError(flags.error());
    case base::FlagSet::ParseResult::Ok:
      break;
  }
  // 0 stands for the port in config.json (else 8547); nothing else outside a port's range.
  if (port < 0 || port > 65535) {
    return flagError("invalid value " + base::Quote(std::to_string(port)) +
                     " for flag -port: use 1..65535, or 0 for the port in config.json");
  }

  // Before the command is looked at: a damaged config.json stops every invocation.
  auto cfg = server::LoadConfig(dir);
  if (!cfg) fail("cannot read {}: {}", base::JoinPath(dir, "config.json"), cfg.error().message());
  const int64_t effectivePort = port != 0 ? port : cfg->Port;

  const std::vector<std::string>& args = flags.Args();
  if (showVersion || (!args.empty() && args[0] == "version")) {
    fmt::print("Corvane Voza {} ({}/{})\n", server::kVersion, voza::OSName(), voza::ArchName());
    return 0;
  }
  if (args.empty()) run(dir, effectivePort, cfg->Allow, cfg->Origins, cfg->Connections, noNotify);
  const std::string& command = args[0];
  if (command == "allow" || command == "disallow") return changeAllow(command, args, dir, effectivePort, *cfg);
  if (command == "unpair") return unpair(args, dir, effectivePort, *cfg);
  usage(stderr);
  return 2;
}
