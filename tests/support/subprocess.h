// Process-level test support: start one of the programs as a user would, feed its standard
// input, collect its standard output and error, wait for text to appear, signal and reap it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Path of a built program: "corvane-voza" or "cvl-sim" (from CV_BUILD_DIR, set by CTest).
std::string BinaryPath(const std::string& program);

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

class Process {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::string cwd;                         // empty: the test's own
  };
  Process(std::vector<std::string> argv, Options opts);
  explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  ~Process();  // kills the process (SIGKILL) when it still runs, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void WriteStdin(const std::string& data);
  void CloseStdin();
  void Signal(int sig);
  // The exit status (or 128 + signal), or nullopt when it did not end in time. Once it has
  // returned a status, Stdout() and Stderr() hold everything the program wrote.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

  std::string Stdout();
  std::string Stderr();
  // Waits until `needle` appears in the standard output (or error); false on time-out.
  bool WaitStdout(const std::string& needle, std::chrono::milliseconds timeout);
  bool WaitStderr(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits until pred(stdout) holds.
  bool WaitStdoutFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);

 private:
  bool waitFor(const std::string& which, const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  std::optional<int> status_;
  std::thread out_reader_, err_reader_;
};

// Sends `request` as it is to 127.0.0.1:port and returns everything answered until the server
// closes the connection (at most 10 s per read); "" when nothing could be sent.
std::string HttpExchange(int port, const std::string& request);

// Waits until something accepts TCP connections on 127.0.0.1:port (or the given host).
bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1");

}  // namespace testsupport
