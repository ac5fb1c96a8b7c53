// Process-level test support: start one of the programs as a user would, feed its standard
// input, collect its standard output and error, wait for text to appear, signal and reap it.
//
// The same suites drive the Linux build and the Windows build. The environment says which:
//   CV_BUILD_DIR          the Linux build folder (set by CTest)
//   CV_WINDOWS_BUILD_DIR  a Windows build folder: the programs are its .exe files
//   CV_LAUNCHER           words put in front of a program's command line ("wine")
// Under a launcher the programs' line ends "\r\n" read as "\n", so texts compare alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wine.h"

namespace testsupport {

// Path of a built program: "corvane-voza" or "cvl-sim" (the .exe of CV_WINDOWS_BUILD_DIR when
// set, else from CV_BUILD_DIR). Other names are paths inside the Linux build folder.
std::string BinaryPath(const std::string& program);

// `s` with every "\r\n" as "\n": what a Windows program wrote, read as the Linux build writes it.
std::string UnixLineEnds(const std::string& s);

// What a program started through the launcher wrote, as the Linux build writes it: Linux line
// ends, and without the lines that Wine itself adds now and then as a program ends. A thread
// that the program started just before it ended is not stopped with it while it is still
// joining the Wine server; it finds the connection to the server closed under it and says so
// on the program's standard error ("wine client error:3d8: sendmsg: Bad file descriptor"),
// sometimes cut off at the end of the output.
std::string LauncherOutput(const std::string& raw);

// The name under which the program under test opens the serial device `path` (a pty): the
// path itself on Linux; under Wine a COM port (COM5 upward) linked to it in the Wine prefix's
// dosdevices folder, made on first use.
std::string SerialPortName(const std::string& path);

// A port on 127.0.0.1 that was free a moment ago, from below the ports that the system hands
// out for port 0 and outgoing connections, never the same twice in one program.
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
  std::atomic<bool> ended_{false};  // reaped: the readers stop once the pipes stay empty
  bool under_launcher_ = false;  // started through CV_LAUNCHER: "\r\n" reads as "\n"
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  bool out_ended_ = false, err_ended_ = false;  // the stream has ended; guarded by mu_
  std::optional<int> status_;
  std::thread out_reader_, err_reader_;
};

// Sends `request` as it is to 127.0.0.1:port and returns everything answered until the server
// closes the connection (at most 10 s per read); "" when nothing could be sent.
std::string HttpExchange(int port, const std::string& request);

// Waits until something accepts TCP connections on 127.0.0.1:port (or the given host).
bool WaitForPort(int port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1");

}  // namespace testsupport
