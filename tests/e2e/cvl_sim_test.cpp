// cvl-sim started as a user starts it, read and written by a libmodbus client over loopback (or a
// pty, for Modbus RTU): flags, maps with units, saved tables, and the refusals.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <signal.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "net/conn.h"
#include "server/serial_test_pty.h"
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
    "  -baud int\n"
    "    \tline speed for -rtu (default 19200)\n"
    "  -close-after int\n"
    "    \tclose each connection after this many answers (Modbus TCP)\n"
    "  -delay int\n"
    "    \tdelay every answer this many milliseconds\n"
    "  -demo\n"
    "    \tchange some values over time (default true)\n"
    "  -drop int\n"
    "    \tleave this percentage of requests without an answer\n"
    "  -exception string\n"
    "    \tanswer exception CODE to function FN at address ADDR (FN:ADDR:CODE, several separated by commas)\n"
    "  -garble int\n"
    "    \tgarble this percentage of answers (RTU: a wrong checksum)\n"
    "  -jitter int\n"
    "    \tvary each delay by up to this many milliseconds either way\n"
    "  -map string\n"
    "    \tregister map (a JSON file): starting values, units, identification, faults\n"
    "  -parity string\n"
    "    \tparity for -rtu: none, even or odd (default \"none\")\n"
    "  -rtu string\n"
    "    \tserve Modbus RTU on this serial port instead of Modbus TCP\n"
    "  -save string\n"
    "    \tread the tables from this file at start and write them back on stop\n"
    "  -unit int\n"
    "    \tanswer only this unit id (0 = any)\n"
    "  -version\n"
    "    \tprint the version\n";

TEST(CvlSim, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out = "";
  };
  const std::string version = "cvl-sim (Corvane Voza) 1.1.0\n";
  const Case cases[] = {
      // Asked for: on standard output.
      {{"-h"}, 0, "", kUsage},
      {{"-help"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-unit", "3", "--h"}, 0, "", kUsage},
      {{"-version"}, 0, "", version},
      {{"--version"}, 0, "", version},
      {{"-addr", "127.0.0.1:1", "-version"}, 0, "", version},  // before anything is opened
      // A mistake: on standard error.
      {{"-bogus"}, 2, std::string("flag provided but not defined: -bogus\n") + kUsage},
      {{"-versions"}, 2, std::string("flag provided but not defined: -versions\n") + kUsage},
      {{"-unit", "many"}, 2, std::string("invalid value \"many\" for flag -unit: parse error\n") + kUsage},
      {{"-demo=maybe"}, 2, std::string("invalid boolean value \"maybe\" for -demo: parse error\n") + kUsage},
      {{"-addr"}, 2, std::string("flag needs an argument: -addr\n") + kUsage},
      {{"-baud", "14400"}, 2,
       std::string("invalid value \"14400\" for flag -baud: use 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or "
                   "230400\n") + kUsage},
      {{"-parity", "Even"}, 2, std::string("invalid value \"Even\" for flag -parity: use none, even or odd\n") + kUsage},
      {{"-drop", "101"}, 2, std::string("invalid value \"101\" for flag -drop: use a percentage 0..100\n") + kUsage},
      {{"-garble", "-1"}, 2, std::string("invalid value \"-1\" for flag -garble: use a percentage 0..100\n") + kUsage},
      {{"-delay", "-5"}, 2, std::string("invalid value \"-5\" for flag -delay: use 0..600000\n") + kUsage},
      {{"-exception", "3:100"}, 2,
       std::string("invalid value \"3:100\" for flag -exception: \"3:100\" is not FN:ADDR:CODE\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_EQ(p.Stderr(), c.err) << c.args[0];
    EXPECT_EQ(p.Stdout(), c.out) << c.args[0];
  }
}

// A file in a fresh folder, removed with it.
struct MapFile {
  explicit MapFile(const std::string& text) { testsupport::WriteFile(path(), text); }
  std::string path() const { return dir.file("map.json"); }
  testsupport::TempDir dir;
};

// The identification texts of a unit, read with a function 43 request of our own (libmodbus
// has no call for it).
std::vector<std::string> Identification(int port, int unit) {
  auto c = net::Dial("127.0.0.1:" + std::to_string(port), 3s);
  if (!c) return {};
  (*c)->SetDeadline(net::Clock::now() + 3s);
  const uint8_t req[] = {0, 1, 0, 0, 0, 5, static_cast<uint8_t>(unit), 0x2B, 0x0E, 0x01, 0x00};
  if (!(*c)->Write(std::span<const uint8_t>(req))) return {};
  uint8_t head[7];
  if (!(*c)->ReadFull(head)) return {};
  std::vector<uint8_t> pdu((head[4] << 8 | head[5]) - 1);
  if (!(*c)->ReadFull(pdu) || pdu.size() < 7) return {};
  std::vector<std::string> out;
  for (size_t at = 7; at + 2 <= pdu.size();) {
    const size_t len = pdu[at + 1];
    out.emplace_back(reinterpret_cast<char*>(pdu.data() + at + 2), std::min(len, pdu.size() - at - 2));
    at += 2 + len;
  }
  return out;
}

TEST(CvlSim, MapWithUnits) {
  MapFile map(R"({
  "identification": {"vendor": "ACME"},
  "holding": {"0": [1, 2]},
  "units": {
    "1": {"holding": {"1": 10}},
    "2": {"holding": {"0": {"float": 21.5}}, "identification": {"product": "Flow meter"}},
    "5": {"coils": {"3": 1}}
  },
  "demo": false
})");
  struct Case {
    std::string unitFlag;
    std::vector<int> answered, silent;
  };
  const Case cases[] = {{"0", {1, 2, 5}, {0, 3, 4, 255}}, {"2", {2}, {1, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("-unit " + c.unitFlag);
    Sim sim({"-map", map.path(), "-unit", c.unitFlag});
    ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
    EXPECT_TRUE(sim.proc->WaitStderr("units 1, 2, 5 answer; other unit ids get no answer\n", 5s)) << sim.proc->Stderr();
    for (int u : c.answered) {
      Client cl(sim.port, u);
      ASSERT_TRUE(cl.ok());
      auto r = cl.Regs(0, 2);
      ASSERT_EQ(r.size(), 2u) << "unit " << u;
      if (u == 1) EXPECT_EQ(r, (std::vector<uint16_t>{1, 10}));
      if (u == 2) EXPECT_EQ(r, (std::vector<uint16_t>{0x41AC, 0}));
      if (u == 5) {
        EXPECT_EQ(r, (std::vector<uint16_t>{1, 2}));
        EXPECT_EQ(cl.Bit(1, 3), 1);
      }
      auto id = Identification(sim.port, u);
      EXPECT_EQ(id, (std::vector<std::string>{"ACME", u == 2 ? "Flow meter" : "Zera Rizudavad", "1.0"})) << "unit " << u;
    }
    for (int u : c.silent) {
      Client cl(sim.port, u, 300ms);
      ASSERT_TRUE(cl.ok());
      errno = 0;
      EXPECT_TRUE(cl.Regs(0, 1).empty()) << "unit " << u;
      EXPECT_EQ(errno, ETIMEDOUT) << modbus_strerror(errno);
    }
    // A write to one unit stays in its tables, and the demo stays off as the map says.
    Client one(sim.port, c.answered[0]);
    ASSERT_EQ(modbus_write_register(one.ctx(), 7, 77), 1);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(one.Regs(7, 1), (std::vector<uint16_t>{77}));
    EXPECT_EQ(one.Regs(0, 1).at(0), c.answered[0] == 2 ? 0x41AC : 1);
  }
}

TEST(CvlSim, ExampleMapStarts) {
  Sim sim({"-map", (std::filesystem::path(__FILE__).parent_path() / "../../examples/sim/pump-station.json").lexically_normal().string()});
  ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
  Client flow(sim.port, 5);
  ASSERT_TRUE(flow.ok());
  uint16_t r[2] = {};
  ASSERT_EQ(modbus_read_input_registers(flow.ctx(), 0, 2, r), 2);
  EXPECT_EQ(std::bit_cast<float>(static_cast<uint32_t>(r[1]) << 16 | r[0]), 12.75f);  // low word first
  EXPECT_TRUE(sim.proc->WaitStderr("faults: exception 4 for function 6 at 0\n", 5s)) << sim.proc->Stderr();
}

TEST(CvlSim, BadMapStopsWithTheLineAndTheReason) {
  MapFile map("{\n  \"holding\": {\n    \"65535\": [1, 2]\n  }\n}\n");
  Sim sim({"-map", map.path()});
  auto status = sim.proc->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_NE(sim.proc->Stderr().find(map.path() + ":3: holding 65535: 2 registers do not fit below address 65536\n"),
            std::string::npos)
      << sim.proc->Stderr();
  EXPECT_EQ(sim.proc->Stderr().find("Modbus TCP on"), std::string::npos);

  Sim missing({"-map", map.dir.file("none.json")});
  EXPECT_EQ(missing.proc->Wait(10s), 2);
  EXPECT_NE(missing.proc->Stderr().find("cannot read " + map.dir.file("none.json") + ": no such file or directory"),
            std::string::npos)
      << missing.proc->Stderr();
}

// A stop request ends the simulator with status 0, as it ends the bridge, with the demo
// running or not, and without -save.
TEST(CvlSim, StopRequestEndsWithZero) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int sig;
  };
  const std::vector<Case> cases = {
      {"demo, SIGTERM", {}, SIGTERM},
      {"demo, SIGINT", {}, SIGINT},
      {"no demo, SIGTERM", {"-demo=false"}, SIGTERM},
      {"no demo, SIGINT", {"-demo=false"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.flags);
    ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
    sim.proc->Signal(c.sig);
    EXPECT_EQ(sim.proc->Wait(10s), 0);
  }
}

TEST(CvlSim, SavedTablesSurviveARestart) {
  testsupport::TempDir dir;
  const std::string file = dir.file("tables.json");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    {
      Sim sim({"-demo=false", "-save", file});
      ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
      Client cl(sim.port, 1);
      ASSERT_TRUE(cl.ok());
      ASSERT_EQ(modbus_write_register(cl.ctx(), 40, sig), 1);
      ASSERT_EQ(modbus_write_bit(cl.ctx(), 9, 1), 1);
      sim.proc->Signal(sig);
      EXPECT_EQ(sim.proc->Wait(10s), 0);
      EXPECT_NE(sim.proc->Stderr().find("tables saved to " + file), std::string::npos) << sim.proc->Stderr();
    }
    Sim again({"-demo=false", "-save", file});
    ASSERT_TRUE(again.WaitStarted()) << again.proc->Stderr();
    Client cl(again.port, 1);
    ASSERT_TRUE(cl.ok());
    EXPECT_EQ(cl.Regs(40, 1), (std::vector<uint16_t>{static_cast<uint16_t>(sig)}));
    EXPECT_EQ(cl.Bit(1, 9), 1);
  }
  // A damaged file is refused like a bad map, and left as it is.
  testsupport::WriteFile(file, "{\"holding\": ");
  Sim broken({"-save", file});
  EXPECT_EQ(broken.proc->Wait(10s), 2);
  EXPECT_NE(broken.proc->Stderr().find(file + ":1: syntax error"), std::string::npos) << broken.proc->Stderr();
  EXPECT_EQ(testsupport::ReadFile(file), "{\"holding\": ");
}

TEST(CvlSim, RTUOnAPty) {
  serialtest::Pty pty;
  // The name the simulator opens: the pty itself, or under Wine a COM port linked to it.
  const std::string dev = testsupport::SerialPortName(pty.path());
  Process sim({testsupport::BinaryPath("cvl-sim"), "-rtu", dev, "-baud", "9600", "-parity", "even", "-unit", "3",
               "-demo=false", "-garble", "100"});
  ASSERT_TRUE(sim.WaitStderr("Corvane Zera rizudavad: Modbus RTU on " + dev + " at 9600 baud, 8E1 (unit 3, 0 = any)\n", 10s))
      << sim.Stderr();
  EXPECT_TRUE(sim.WaitStderr("faults: 100% of answers garbled (wrong checksum)\n", 5s)) << sim.Stderr();
  pty.write(serialtest::withCRC({3, 6, 0, 1, 0, 9}));
  serialtest::Bytes answer = pty.read(2000ms);
  serialtest::Bytes want = serialtest::withCRC({3, 6, 0, 1, 0, 9});
  want[want.size() - 2] ^= 0xFF;
  want[want.size() - 1] ^= 0xFF;
  EXPECT_EQ(answer, want);

  CV_SKIP_UNDER_WINE("Wine does not refuse a second open of a COM port, and open failures carry Windows' own words");
  // Each refusal ends the program before it serves anything.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case refused[] = {
      {{"-rtu", "/nonexistent/tty"}, 1, "open /nonexistent/tty: no such file or directory"},
      {{"-rtu", pty.path()}, 1, "open " + pty.path() + ": device or resource busy"},
      {{"-rtu", pty.path(), "-close-after", "3"}, 2, "-close-after needs Modbus TCP: a serial line has no connection to close"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    EXPECT_EQ(p.Wait(10s), c.status) << c.args.back();
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << p.Stderr();
  }
}

}  // namespace
