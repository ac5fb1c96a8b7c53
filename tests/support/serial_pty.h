// Test helpers for the serial line: a pty pair standing in for a cable (our side opens the
// slave by its path, the device sits on the master), a scripted device driven from the
// master, a libmodbus RTU server on the master, and a socat pty pair (two paths, one for
// each program, as an engineer sets it up for cvl-sim -rtu). Header-only; tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include "tests/support/rtu_frames.h"

namespace testsupport {

using namespace std::chrono_literals;

// A pty pair. The slave path is what the bridge opens. A spare slave descriptor stays open
// (and never reads) so that the master does not see a hang-up while our side reopens.
class Pty {
 public:
  Pty() {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) throw std::runtime_error("posix_openpt");
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    path_ = name;
    spare_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    master_.store(m);
  }
  ~Pty() {
    unplug();
    if (spare_ >= 0) ::close(spare_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_.load(); }
  int spare() const { return spare_; }
  // Pulls the cable: the master closes and the slave side hangs up.
  void unplug() {
    int m = master_.exchange(-1);
    if (m >= 0) ::close(m);
  }

  // Writes all bytes to the master (gives up after a second of a full buffer).
  void write(const Bytes& b) const {
    size_t off = 0;
    auto until = std::chrono::steady_clock::now() + 1s;
    while (off < b.size() && std::chrono::steady_clock::now() < until) {
      int m = master();
      if (m < 0) return;
      ssize_t n = ::write(m, b.data() + off, b.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        pollfd p{m, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  }

  // Everything that arrives on the master until it has been quiet for `quiet`, waiting at
  // most `first` for the first byte.
  Bytes read(std::chrono::milliseconds first, std::chrono::milliseconds quiet = 5ms) const {
    Bytes out;
    auto wait = first;
    for (;;) {
      int m = master();
      if (m < 0) return out;
      pollfd p{m, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (rc <= 0 || (p.revents & POLLIN) == 0) return out;
      uint8_t buf[512];
      ssize_t n = ::read(m, buf, sizeof buf);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
      wait = quiet;
    }
  }

 private:
  std::string path_;
  std::atomic<int> master_{-1};
  int spare_ = -1;
};

// A device on the master side that answers each request frame with whatever its handler
// does. Requests are told apart by a few milliseconds of silence.
class ScriptedDevice {
 public:
  using Handler = std::function<void(ScriptedDevice& dev, const Bytes& request, int index)>;

  ScriptedDevice(Pty& pty, Handler h) : pty_(pty), handler_(std::move(h)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedDevice() {
    stop_.store(true);
    thread_.join();
  }

  Pty& pty() { return pty_; }
  void send(const Bytes& b) { pty_.write(b); }
  bool stopping() const { return stop_.load(); }
  // Requests received so far and when each ended.
  std::vector<Bytes> requests() {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::scoped_lock lock(mu_);
    return times_;
  }

 private:
  void loop() {
    while (!stop_.load() && pty_.master() >= 0) {
      Bytes req = pty_.read(20ms, 3ms);
      if (req.empty()) continue;
      int index;
      {
        std::scoped_lock lock(mu_);
        requests_.push_back(req);
        times_.push_back(std::chrono::steady_clock::now());
        index = static_cast<int>(requests_.size()) - 1;
      }
      if (handler_) handler_(*this, req, index);
    }
  }

  Pty& pty_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Bytes> requests_;                               // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> times_;  // guarded by mu_
  std::thread thread_;
};

// A libmodbus RTU server for one unit on the master side of a pty, or on a port opened by its
// path. Holding register i starts as 100 + i, input register i as 200 + i, coil i as i % 2.
class LibmodbusRTUServer {
 public:
  LibmodbusRTUServer(Pty& pty, int unit) {
    ctx_ = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
    if (ctx_ == nullptr) throw std::runtime_error("modbus_new_rtu");
    modbus_set_slave(ctx_, unit);
    modbus_set_socket(ctx_, pty.master());
    serve();
  }
  // The same device on a serial port opened by its path (one end of a socat pair).
  LibmodbusRTUServer(const std::string& path, int unit) {
    ctx_ = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
    if (ctx_ == nullptr) throw std::runtime_error("modbus_new_rtu");
    modbus_set_slave(ctx_, unit);
    if (modbus_connect(ctx_) != 0) {
      modbus_free(ctx_);
      throw std::runtime_error("modbus_connect " + path);
    }
    owned_ = true;
    serve();
  }
  ~LibmodbusRTUServer() {
    stop_.store(true);
    thread_.join();
    modbus_mapping_free(map_);
    if (owned_) modbus_close(ctx_);  // otherwise the pty owns the descriptor
    modbus_free(ctx_);
  }
  int served() const { return served_.load(); }

 private:
  void serve() {
    modbus_set_indication_timeout(ctx_, 0, 50'000);
    map_ = modbus_mapping_new(100, 100, 100, 100);
    for (int i = 0; i < 100; ++i) {
      map_->tab_registers[i] = static_cast<uint16_t>(100 + i);
      map_->tab_input_registers[i] = static_cast<uint16_t>(200 + i);
      map_->tab_bits[i] = static_cast<uint8_t>(i % 2);
    }
    thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_.load()) {
      int rc = modbus_receive(ctx_, query);
      if (rc > 0) {
        modbus_reply(ctx_, query, rc, map_);
        served_.fetch_add(1);
      } else if (rc < 0 && errno != ETIMEDOUT) {
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  modbus_t* ctx_ = nullptr;
  bool owned_ = false;  // opened by path, closed here
  modbus_mapping_t* map_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Two linked ptys made by socat, each reachable by a path in a fresh folder: what one program
// writes to one path the other reads from the other. ok() is false when socat is missing.
// stop() and start() take the pair away and make it anew under the same two paths, as an
// engineer restarting socat does (the new ptys have other numbers behind the same links).
class SocatPair {
 public:
  SocatPair() {
    char tmpl[] = "/tmp/cv-socat-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    a_ = dir_ + "/a";
    b_ = dir_ + "/b";
    start();
  }
  ~SocatPair() {
    stop();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;

  // Starts socat and waits (up to 5 s) for both links; ok() tells whether they came.
  void start() {
    if (dir_.empty() || pid_ > 0) return;
    const std::string ea = "pty,raw,echo=0,link=" + a_, eb = "pty,raw,echo=0,link=" + b_;
    std::vector<std::string> args = {"socat", ea, eb};
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !ok(); i++) std::this_thread::sleep_for(10ms);
  }
  // Stops socat: both ptys close, and their links go.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      ::unlink(a_.c_str());
      ::unlink(b_.c_str());
    }
  }

  bool ok() const {
    struct stat st{};
    return pid_ > 0 && ::stat(a_.c_str(), &st) == 0 && ::stat(b_.c_str(), &st) == 0;
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string dir_, a_, b_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
