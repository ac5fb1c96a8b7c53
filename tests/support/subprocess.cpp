#include "tests/support/subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace testsupport {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The launcher's words, split at blanks.
std::vector<std::string> LauncherWords() {
  std::vector<std::string> out;
  std::istringstream in(Env("CV_LAUNCHER"));
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Whether argv[0] is one of the programs under test (which the launcher starts).
bool IsProgramUnderTest(const std::string& path) {
  return path == BinaryPath("corvane-voza") || path == BinaryPath("cvl-sim");
}

}  // namespace

std::string BinaryPath(const std::string& program) {
  const std::string win = Env("CV_WINDOWS_BUILD_DIR");
  if (!win.empty() && program == "corvane-voza") return win + "/cmd/corvane-voza/corvane-voza.exe";
  if (!win.empty() && program == "cvl-sim") return win + "/cmd/cvl-sim/cvl-sim.exe";
  const std::string dir = Env("CV_BUILD_DIR");
  std::string base = dir.empty() ? "build" : dir;
  if (program == "corvane-voza") return base + "/cmd/corvane-voza/corvane-voza";
  if (program == "cvl-sim") return base + "/cmd/cvl-sim/cvl-sim";
  return base + "/" + program;
}

std::string UnixLineEnds(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string SerialPortName(const std::string& path) {
  if (!UnderWine()) return path;
  std::string prefix = Env("WINEPREFIX");
  if (prefix.empty()) prefix = Env("HOME") + "/.wine";
  const std::filesystem::path dev = std::filesystem::path(prefix) / "dosdevices";
  static std::mutex mu;
  std::scoped_lock lock(mu);
  // A free COM number, or the one already linked to this device.
  for (int n = 5; n < 256; ++n) {
    const std::filesystem::path link = dev / ("com" + std::to_string(n));
    std::error_code ec;
    if (std::filesystem::is_symlink(link, ec)) {
      if (std::filesystem::read_symlink(link, ec) == path) return "COM" + std::to_string(n);
      if (std::filesystem::exists(link, ec)) continue;
      // A link to a pty that is gone, left behind by an earlier run: take its place. A recent
      // one may belong to a test running beside this one whose line is away for a moment
      // (socat restarted under the same name), so it is left alone.
      struct stat st{};
      if (::lstat(link.c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime < 600) continue;
      std::filesystem::remove(link, ec);
    }
    std::filesystem::create_directories(dev, ec);
    std::filesystem::create_symlink(path, link, ec);
    if (!ec) return "COM" + std::to_string(n);
  }
  throw std::runtime_error("no free COM port name in " + dev.string());
}

Process::Process(std::vector<std::string> argv, Options opts) {
  if (!argv.empty() && IsProgramUnderTest(argv[0])) {
    std::vector<std::string> launcher = LauncherWords();
    if (!launcher.empty()) {
      under_launcher_ = true;
      argv.insert(argv.begin(), launcher.begin(), launcher.end());
    }
  }
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    // A launcher is looked up on PATH like a shell would ("wine").
    ::execvpe(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  // Each reader ends at the end of the stream, or once the program has ended and the pipe has
  // stayed empty for a moment: a program's own children (Wine's helper processes, started by
  // the first program of a Wine session) may keep the pipe open long after it ended.
  auto reader = [this](int fd, std::string* into, bool* ended) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (ended_.load()) break;
        continue;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::scoped_lock lock(mu_);
      into->append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::scoped_lock lock(mu_);
    *ended = true;
    cv_.notify_all();
  };
  out_reader_ = std::thread(reader, out[0], &out_, &out_ended_);
  err_reader_ = std::thread(reader, err[0], &err_, &err_ended_);
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  ended_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::WriteStdin(const std::string& data) {
  if (stdin_fd_ < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void Process::Signal(int sig) {
  // Windows has no termination signal; Wine passes only an interrupt on to the program, as the
  // Ctrl+C event. So a program under Wine is asked to stop the one way Wine carries.
  if (under_launcher_ && sig == SIGTERM) sig = SIGINT;
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      ended_ = true;
      // The child is gone, so its ends of the pipes are closed: collect the rest of its
      // output, so that Stdout() and Stderr() are complete once Wait has returned.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string LauncherOutput(const std::string& raw) {
  std::string s = UnixLineEnds(raw);
  static constexpr std::string_view kWineNoise = "wine client error:";
  for (size_t at = 0; (at = s.find(kWineNoise, at)) != std::string::npos;) {
    if (at > 0 && s[at - 1] != '\n') {
      at += kWineNoise.size();
      continue;
    }
    const size_t nl = s.find('\n', at);
    s.erase(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
  }
  return s;
}

std::string Process::Stdout() {
  std::scoped_lock lock(mu_);
  return under_launcher_ ? LauncherOutput(out_) : out_;
}

std::string Process::Stderr() {
  std::scoped_lock lock(mu_);
  return under_launcher_ ? LauncherOutput(err_) : err_;
}

bool Process::waitFor(const std::string& which, const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::string& s = which == "out" ? out_ : err_;
  const bool& ended = which == "out" ? out_ended_ : err_ended_;
  // A stream that has ended gets nothing more: no use waiting out the time for it.
  bool found = false;
  cv_.wait_for(lock, timeout, [&] {
    found = pred(under_launcher_ ? LauncherOutput(s) : s);
    return found || ended;
  });
  return found;
}

bool Process::WaitStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor("out", [&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

bool Process::WaitStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor("err", [&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

bool Process::WaitStdoutFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  return waitFor("out", pred, timeout);
}

std::string HttpExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testsupport
