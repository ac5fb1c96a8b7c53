// cvl-sim started as a user starts it, read and written by a libmodbus client over loopback.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/conn.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// A started simulator on 127.0.0.1 with a free port.
struct Sim {
  explicit Sim(std::vector<std::string> extra) : port(testsupport::FreePort()) {
    std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim"), "-addr", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv);
  }
  bool WaitStarted() { return proc->WaitStderr("Corvane Zera rizudavad: Modbus TCP on", 10s); }
  int port;
  std::unique_ptr<Process> proc;
};

// A libmodbus client for one unit id; closed on destruction.
class Client {
 public:
  Client(int port, int unit, std::chrono::milliseconds timeout = 3s) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx_, unit);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    modbus_set_response_timeout(ctx_, static_cast<uint32_t>(us / 1'000'000), static_cast<uint32_t>(us % 1'000'000));
    ok_ = modbus_connect(ctx_) == 0;
  }
  ~Client() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  bool ok() const { return ok_; }
  // Holding registers addr..addr+n-1, or an empty list when the read failed.
  std::vector<uint16_t> Regs(int addr, int n) {
    std::vector<uint16_t> r(n);
    if (modbus_read_registers(ctx_, addr, n, r.data()) != n) return {};
    return r;
  }
  int Bit(int fn, int addr) {
    uint8_t b = 0xFF;
    int rc = fn == 1 ? modbus_read_bits(ctx_, addr, 1, &b) : modbus_read_input_bits(ctx_, addr, 1, &b);
    return rc == 1 ? b : -1;
  }
  int InputReg(int addr) {
    uint16_t v = 0;
    return modbus_read_input_registers(ctx_, addr, 1, &v) == 1 ? v : -1;
  }
  modbus_t* ctx() { return ctx_; }

 private:
  modbus_t* ctx_;
  bool ok_ = false;
};

TEST(CvlSim, StartLine) {
  Sim sim({"-demo=false"});
  ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
  std::string want = "Corvane Zera rizudavad: Modbus TCP on 127.0.0.1:" + std::to_string(sim.port) + " (unit 0, 0 = any)\n";
  // "YYYY/MM/DD hh:mm:ss " and the message: one line, nothing else.
  std::string err = sim.proc->Stderr();
  ASSERT_GT(err.size(), 20u) << err;
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(err[i]))) << err;
    } else {
      EXPECT_EQ(err[i], shape[i]) << err;
    }
  }
  EXPECT_EQ(err.substr(shape.size()), want);
  EXPECT_EQ(sim.proc->Stdout(), "");
}

TEST(CvlSim, UnitFilter) {
  struct Case {
    std::string unitFlag;
    std::vector<int> answered;
    std::vector<int> ignored;
  };
  const Case cases[] = {
      {"0", {0, 1, 44, 255}, {}},
      {"300", {44}, {45, 0, 1}},  // the low 8 bits of the flag
      {"256", {0, 7, 255}, {}},
      {"7", {7}, {1, 255}},
  };
  for (const auto& c : cases) {
    Sim sim({"-demo=false", "-unit", c.unitFlag});
    ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
    EXPECT_NE(sim.proc->Stderr().find("(unit " + c.unitFlag + ", 0 = any)"), std::string::npos) << sim.proc->Stderr();
    for (int u : c.answered) {
      Client cl(sim.port, u);
      ASSERT_TRUE(cl.ok());
      EXPECT_EQ(cl.Regs(0, 1).size(), 1u) << "-unit " << c.unitFlag << ", unit " << u;
    }
    for (int u : c.ignored) {
      Client cl(sim.port, u, 300ms);
      ASSERT_TRUE(cl.ok());
      errno = 0;
      EXPECT_TRUE(cl.Regs(0, 1).empty()) << "-unit " << c.unitFlag << ", unit " << u;
      EXPECT_EQ(errno, ETIMEDOUT) << modbus_strerror(errno);
    }
  }
}

TEST(CvlSim, WithoutDemoEverythingStaysZeroUntilWritten) {
  Sim sim({"-demo=false"});
  ASSERT_TRUE(sim.WaitStarted());
  Client cl(sim.port, 1);
  ASSERT_TRUE(cl.ok());
  std::this_thread::sleep_for(350ms);  // several demo ticks, were it running
  EXPECT_EQ(cl.Regs(0, 4), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(cl.Bit(1, 0), 0);
  EXPECT_EQ(cl.Bit(2, 0), 0);
  EXPECT_EQ(cl.InputReg(0), 0);
  ASSERT_EQ(modbus_write_register(cl.ctx(), 0, 1234), 1);
  ASSERT_EQ(modbus_write_bit(cl.ctx(), 0, 1), 1);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(cl.Regs(0, 1), (std::vector<uint16_t>{1234}));
  EXPECT_EQ(cl.Bit(1, 0), 1);
}

TEST(CvlSim, DemoValues) {
  Sim sim({});
  ASSERT_TRUE(sim.WaitStarted());
  Client cl(sim.port, 1);
  ASSERT_TRUE(cl.ok());
  std::this_thread::sleep_for(300ms);
  auto a = cl.Regs(0, 4);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  auto b = cl.Regs(0, 4);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  const int rise = static_cast<uint16_t>(b[0] - a[0]);
  EXPECT_GE(rise, static_cast<int>(10 * secs) - 4) << secs;
  EXPECT_LE(rise, static_cast<int>(10 * secs) + 4) << secs;
  for (const auto& r : {a, b}) {
    EXPECT_EQ(r[1], 0);
    float v = std::bit_cast<float>((static_cast<uint32_t>(r[2]) << 16) | r[3]);
    EXPECT_GE(v, 25.0f);
    EXPECT_LE(v, 75.0f);
  }

  // The mirrors follow their sources (a read pair may straddle a tick: try a few times).
  bool coilMirrored = false, regMirrored = false;
  for (int i = 0; i < 20 && !(coilMirrored && regMirrored); i++) {
    int coil = cl.Bit(1, 0), input = cl.Bit(2, 0);
    coilMirrored |= coil >= 0 && coil == input;
    auto h = cl.Regs(0, 1);
    int ir = cl.InputReg(0);
    regMirrored |= h.size() == 1 && h[0] == ir;
  }
  EXPECT_TRUE(coilMirrored);
  EXPECT_TRUE(regMirrored);

  // A client's write to the counter becomes its new base.
  ASSERT_EQ(modbus_write_register(cl.ctx(), 0, 60000), 1);
  auto c = cl.Regs(0, 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_GE(c[0], 60000);
  EXPECT_LT(c[0], 60010);
}

TEST(CvlSim, TakenPortExitsWithOne) {
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  Process p({testsupport::BinaryPath("cvl-sim"), "-addr", (*taken)->Addr()});
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.Stderr().find("address already in use"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("Modbus TCP on"), std::string::npos);
}

const char* kUsage =
    "Usage of cvl-sim:\n"
    "  -addr string\n"
    "    \tlisten address (default \"0.0.0.0:5020\")\n"
    "  -demo\n"
    "    \tchange some values over time (default true)\n"
    "  -unit int\n"
    "    \tanswer only this unit id (0 = any)\n";

TEST(CvlSim, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"-bogus"}, 2, std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"-unit", "many"}, 2, std::string("invalid value \"many\" for flag -unit: parse error\n") + kUsage},
      {{"-demo=maybe"}, 2, std::string("invalid boolean value \"maybe\" for -demo: parse error\n") + kUsage},
      {{"-addr"}, 2, std::string("flag needs an argument: -addr\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_EQ(p.Stderr(), c.err) << c.args[0];
    EXPECT_EQ(p.Stdout(), "");
  }
}

}  // namespace
