// corvane-voza: the bridge program. Without a command it runs the bridge on 127.0.0.1 until it
// is interrupted or terminated; the commands allow, disallow, unpair and version change a
// setting, forget pairings or print the version, and exit.
//
// Threads: main parses, runs a command or serves HTTP; the signal watcher is the only thread
// that takes SIGINT and SIGTERM (they are blocked before the first thread starts); everything
// else runs on the server's own threads.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/logger.h"
#include "base/text.h"
#include "cmd/corvane-voza/code_display.h"
#include "cmd/corvane-voza/notify.h"
#include "net/ip.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Corvane Voza {}\n\nUsage:\n"
    "  corvane-link [flags]            run the helper\n"
    "  corvane-link allow <ip|cidr>    allow an address outside your local network\n"
    "  corvane-link disallow <ip|cidr> remove it again\n"
    "  corvane-link unpair [site]      forget paired browsers\n"
    "  corvane-link version\n\nFlags:\n";

constexpr long long kLogLimit = 5 * 1024 * 1024;  // a larger voza.log is rotated at start-up

constexpr const char* osName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

constexpr const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The single way the program gives up: the message, then a wait for Enter so that a console
// window opened by a double-click stays readable, then status 1. Threads of a half-started
// bridge may still run, so the process ends without running destructors.
[[noreturn]] void failText(const std::string& message) {
  std::fflush(stdout);
  writeAll(STDERR_FILENO, message + "\nPress Enter to close.\n");
  // Ctrl+C still closes the window while we wait, even when the bridge had blocked it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
  }
  std::_Exit(1);
}

template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> f, Args&&... args) {
  failText(fmt::format(f, std::forward<Args>(args)...));
}

// $XDG_CONFIG_HOME/CorvaneVoza, else $HOME/.config/CorvaneVoza, else CorvaneVoza in the current
// folder. A relative XDG_CONFIG_HOME is not a configuration folder and is passed over.
std::string defaultDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return (fs::path(xdg) / "CorvaneVoza").string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return (fs::path(home) / ".config" / "CorvaneVoza").string();
  return "CorvaneVoza";
}

// Creates `dir` and its missing parents, owner-only. Existing folders keep their permissions.
void makeDirs(const std::string& dir) {
  fs::path p = fs::path(dir).lexically_normal();
  fs::path partial;
  for (const fs::path& part : p) {
    partial /= part;
    if (partial == "/" || part == ".") continue;
    ::mkdir(partial.c_str(), 0700);
  }
}

std::string inDir(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

// Taken by the signal watcher before it ends the process, and by main when serving ends, so
// exactly one of the two finishes the process.
std::mutex ending;

[[noreturn]] void watchSignals(sigset_t stop, server::Server* s, std::shared_ptr<base::Logger> log) {
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  ending.lock();  // held until the process ends
  log->Log("stopping");
  s->Close();
  std::fflush(stdout);
  // Open sessions and running operations are not waited for.
  std::_Exit(0);
}

[[noreturn]] void run(const std::string& dir, int64_t port, std::vector<std::string> allow,
                      std::vector<std::string> origins, bool noNotify) {
  // Before any thread exists, so every thread inherits the mask and only the watcher's
  // sigwait takes these signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  makeDirs(dir);

  const std::string logPath = inDir(dir, "voza.log");
  struct stat st {};
  if (::stat(logPath.c_str(), &st) == 0 && st.st_size > kLogLimit) {
    ::rename(logPath.c_str(), (logPath + ".old").c_str());
  }
  // Kept open until the process ends: session threads may log up to the last moment.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::vector<base::Logger::Sink> sinks{base::Logger::FileSink(stdout)};
  if (logFd >= 0) sinks.push_back(base::Logger::FdSink(logFd));
  auto log = std::make_shared<base::Logger>(std::move(sinks));

  // Lives as long as the process: session threads and the watcher use it until the very end.
  static server::Server* s = nullptr;
  s = server::Server::New(dir, port, std::move(allow), std::move(origins), log).release();
  s->ShowCode = voza::CodeDisplay(noNotify, stdout, voza::notify);

  if (auto r = s->Listen(); !r) {
    fail("Corvane Voza could not start on 127.0.0.1:{}: {}\nIt may already be running in another window.", s->Port(),
         r.error().message());
  }
  log->Logf("Corvane Voza {} is running on 127.0.0.1:{} (this computer only). Settings: {}", server::kVersion,
            s->Port(), dir);
  std::fputs("Leave this window open while you use Connect PLC > Network in Corvane. Press Ctrl+C to stop.\n", stdout);
  std::fflush(stdout);

  std::thread(watchSignals, stop, s, log).detach();

  base::Error err = s->Serve();
  ending.lock();  // a stop signal being handled ends the process itself
  log->Logf("stopped: {}", err.message());
  std::fflush(stdout);
  // Ends the process, closing the log; threads still serving sessions end with it.
  std::_Exit(0);
}

int changeAllow(const std::string& command, const std::vector<std::string>& args, const std::string& dir,
                int64_t port, const server::Config& cfg) {
  if (args.size() != 2) {
    fail("usage: corvane-link {} <ip address or network, for example 203.0.113.7 or 203.0.113.0/28>", command);
  }
  std::string entry(base::TrimSpace(args[1]));
  if (!net::IP::Parse(entry) && !net::Prefix::Parse(entry)) {
    fail("{} is not an IP address or network", base::Quote(entry));
  }
  // Exact copies go, so allowing an entry again moves it to the end instead of doubling it.
  std::vector<std::string> list;
  for (const std::string& a : cfg.Allow) {
    if (a != entry) list.push_back(a);
  }
  if (command == "allow") list.push_back(entry);
  if (auto r = server::SaveConfig(dir, port, list, cfg.Origins); !r) fail("cannot save: {}", r.error().message());
  fmt::print("Saved. Extra allowed addresses: {}\nRestart Corvane Voza if it is running.\n", base::FormatList(list));
  return 0;
}

int unpair(const std::vector<std::string>& args, const std::string& dir, int64_t port, const server::Config& cfg) {
  auto s = server::Server::New(dir, port, cfg.Allow, cfg.Origins, base::Logger::Discard());
  if (auto r = s->Forget(args.size() > 1 ? args[1] : std::string()); !r) fail("cannot save: {}", r.error().message());
  fmt::print("Done. Browsers will ask for a new pairing code. Restart Corvane Voza if it is running.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int64_t port = 0;
  bool noNotify = false;
  base::FlagSet flags("corvane-voza");
  flags.String(&dir, "dir", defaultDir(), "folder for settings, pairings and the log");
  flags.Int(&port, "port", 0, "port on 127.0.0.1 (default 8547)");
  flags.Bool(&noNotify, "no-notify", false, "show pairing codes only in this window");
  auto usage = [&flags] {
    std::string text = fmt::format(kUsage, server::kVersion) + flags.Defaults();
    writeAll(STDERR_FILENO, text);
  };

  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::ParseResult::Help:
      usage();
      return 0;
    case base::FlagSet::ParseResult::Error:
      writeAll(STDERR_FILENO, flags.error() + "\n");
      usage();
      return 2;
    case base::FlagSet::ParseResult::Ok:
      break;
  }

  // Before the command is looked at: a damaged config.json stops every invocation.
  auto cfg = server::LoadConfig(dir);
  if (!cfg) fail("cannot read {}: {}", inDir(dir, "config.json"), cfg.error().message());
  const int64_t effectivePort = port != 0 ? port : cfg->Port;

  const std::vector<std::string>& args = flags.Args();
  if (args.empty()) run(dir, effectivePort, cfg->Allow, cfg->Origins, noNotify);
  const std::string& command = args[0];
  if (command == "allow" || command == "disallow") return changeAllow(command, args, dir, effectivePort, *cfg);
  if (command == "unpair") return unpair(args, dir, effectivePort, *cfg);
  if (command == "version") {
    fmt::print("Corvane Voza {} ({}/{})\n", server::kVersion, osName(), archName());
    return 0;
  }
  usage();
  return 2;
}
