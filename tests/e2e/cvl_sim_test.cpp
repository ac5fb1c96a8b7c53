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
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/conn.h"
#include "tests/support/serial_pty.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// A simulator on 127.0.0.1. Port 0 lets the system choose (a port picked here and handed over
// could be taken by a parallel test in between); the one it got is read from the start line.
struct Sim {
  // Starts the program at once and does not wait for it. Tests of a working simulator call
  // WaitStarted next; tests of a refusal wait on proc directly, since no start line will come. The
  // test's own flags follow -addr.
  explicit Sim(std::vector<std::string> extra) {
    std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim"), "-addr", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv);
  }
  // A loaded machine may take several seconds to start a program under Wine.
  bool WaitStarted() {
    // The marker stops right before the port, so atoi reads the digits that follow it and ends at
    // the space: "...127.0.0.1:43817 (unit 0, 0 = any)" gives 43817. Without digits atoi gives 0,
    // which is reported as not started.
    const std::string marker = "Corvane Zera rizudavad: Modbus TCP on 127.0.0.1:";
    if (!proc->WaitStderr(marker, 30s)) return false;
    const std::string err = proc->Stderr();
    port = std::atoi(err.c_str() + err.find(marker) + marker.size());
    return port > 0;
  }
  // Stays 0 until WaitStarted has succeeded, so a client must not be built from it earlier.
  int port = 0;
  std::unique_ptr<Process> proc;
};

// A libmodbus client for one unit id; closed on destruction.
class Client {
 public:
  // Connects in the constructor and reports a failure through ok(), so a test checks that before
  // it reads. A shorter timeout is passed where silence is the expected result, because the whole
  // of it is then spent waiting.
  Client(int port, int unit, std::chrono::milliseconds timeout = 3s) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx_, unit);
    // libmodbus takes the timeout as whole seconds plus the remaining microseconds, and the second
    // part must stay below a million. 300 ms becomes 0 and 300000; 3 s becomes 3 and 0.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    modbus_set_response_timeout(ctx_, static_cast<uint32_t>(us / 1'000'000), static_cast<uint32_t>(us % 1'000'000));
    ok_ = modbus_connect(ctx_) == 0;
  }
  // The context is owned here and freed after its socket is closed. Two objects sharing one ctx_
  // would free it twice, so clients are built in place and not copied.
  ~Client() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  bool ok() const { return ok_; }
  // Holding registers addr..addr+n-1, or an empty list when the read failed.
  std::vector<uint16_t> Regs(int addr, int n) {
    // A read counts as good when exactly n registers came back. Callers check the size or compare
    // the whole list, so a failed read cannot pass for registers that hold zero.
    std::vector<uint16_t> r(n);
    if (modbus_read_registers(ctx_, addr, n, r.data()) != n) return {};
    return r;
  }
  // Reads one bit: a coil when fn is 1, a discrete input for any other value (the tests pass 2). A
  // failed read gives -1, which differs from both 0 and 1.
  int Bit(int fn, int addr) {
    uint8_t b = 0xFF;
    int rc = fn == 1 ? modbus_read_bits(ctx_, addr, 1, &b) : modbus_read_input_bits(ctx_, addr, 1, &b);
    return rc == 1 ? b : -1;
  }
  // The result is an int so that -1 can mean a failed read: a register holds 0..65535, and 65535
  // stays distinct from -1.
  int InputReg(int addr) {
    uint16_t v = 0;
    return modbus_read_input_registers(ctx_, addr, 1, &v) == 1 ? v : -1;
  }
  modbus_t* ctx() { return ctx_; }

 private:
  modbus_t* ctx_;
  bool ok_ = false;
};

// The expected line is built from the port that WaitStarted read out of the output, since the
// system chose it. The rest of the text is fixed and compared exactly.
TEST(CvlSim, StartLine) {
  Sim sim({"-demo=false"});
  ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
  std::string want = "Corvane Zera rizudavad: Modbus TCP on 127.0.0.1:" + std::to_string(sim.port) + " (unit 0, 0 = any)\n";
  // "YYYY/MM/DD hh:mm:ss " and the message: one line, nothing else.
  std::string err = sim.proc->Stderr();
  // The time stamp pattern below is 20 characters long, so this keeps the loop from indexing past
  // the end of a shorter output.
  ASSERT_GT(err.size(), 20u) << err;
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd') {
      // isdigit is defined for unsigned char values and EOF; the cast keeps a byte above 127 from
      // reaching it as a negative number.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(err[i]))) << err;
    } else {
      EXPECT_EQ(err[i], shape[i]) << err;
    }
  }
  // Compares everything after the stamp up to the end of the output, newline included, so a second
  // line on standard error fails the test as well.
  EXPECT_EQ(err.substr(shape.size()), want);
  EXPECT_EQ(sim.proc->Stdout(), "");
}

// Each flag value gets a simulator of its own. A unit id that is filtered out must be met with
// silence, not with an exception answer.
TEST(CvlSim, UnitFilter) {
  struct Case {
    std::string unitFlag;
    std::vector<int> answered;
    std::vector<int> ignored;
  };
  // Flag 0 lets any id through, 0 and 255 among them. 255 is an ordinary id here and no second
  // wildcard: with -unit 255 a request to unit 1 gets nothing.
  const Case cases[] = {
      {"0", {0, 1, 44, 255}, {}},
      {"255", {255}, {0, 1}},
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
      // Regs returns an empty list for an exception or a closed connection too. Clearing errno
      // first and then finding ETIMEDOUT shows that this very read ended without an answer.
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
  // Register 0 and coil 0 are the two places written because the demo changes exactly these (see
  // DemoValues). The pause afterwards would give a running demo time to overwrite them.
  ASSERT_EQ(modbus_write_register(cl.ctx(), 0, 1234), 1);
  ASSERT_EQ(modbus_write_bit(cl.ctx(), 0, 1), 1);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(cl.Regs(0, 1), (std::vector<uint16_t>{1234}));
  EXPECT_EQ(cl.Bit(1, 0), 1);
}

// libmodbus's own mask write and read/write against the simulator: 22 keeps the bits of AND and
// takes the rest from OR; 23 writes before it reads.
TEST(CvlSim, MaskWriteAndReadWriteFromLibmodbus) {
  Sim sim({"-demo=false"});
  ASSERT_TRUE(sim.WaitStarted());
  Client cl(sim.port, 1);
  ASSERT_TRUE(cl.ok());
  // With 0x0012 in the register, AND 0x00F2 keeps 0x0012, and OR 0x0025 adds only the bits that
  // AND leaves clear: 0x0025 & 0xFF0D is 0x0005. Together that makes 0x0017, which neither operand
  // gives alone.
  ASSERT_EQ(modbus_write_register(cl.ctx(), 40, 0x0012), 1);
  ASSERT_EQ(modbus_mask_write_register(cl.ctx(), 40, 0x00F2, 0x0025), 1) << modbus_strerror(errno);
  EXPECT_EQ(cl.Regs(40, 1), (std::vector<uint16_t>{0x0017}));
  // Writes 1, 2, 3 to 41..43 and reads 39..42 in the same request. The result is 0 from 39, 0x0017
  // from the mask write at 40, then 1 and 2; had the read come first, the last two would be 0. The
  // 3 at 43 lies outside the read.
  const uint16_t w[3] = {1, 2, 3};
  uint16_t r[4] = {};
  ASSERT_EQ(modbus_write_and_read_registers(cl.ctx(), 41, 3, w, 39, 4, r), 4) << modbus_strerror(errno);
  EXPECT_EQ((std::vector<uint16_t>(r, r + 4)), (std::vector<uint16_t>{0, 0x0017, 1, 2}));
  errno = 0;
  // The write to register 0 would be valid by itself, but reading two registers from 65535 runs
  // past the last address. The request is refused as a whole, so the write part must not have
  // happened either.
  EXPECT_EQ(modbus_write_and_read_registers(cl.ctx(), 0, 1, w, 65535, 2, r), -1);
  EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
  EXPECT_EQ(cl.Regs(0, 1), (std::vector<uint16_t>{0}));  // the refused request wrote nothing
}

TEST(CvlSim, DemoValues) {
  Sim sim({});
  ASSERT_TRUE(sim.WaitStarted());
  Client cl(sim.port, 1);
  ASSERT_TRUE(cl.ok());
  std::this_thread::sleep_for(300ms);
  auto a = cl.Regs(0, 4);
  // The clock starts after the first read and is read again after the second, so the rise is
  // judged against the time that really passed. On a loaded machine the sleep can take well over a
  // second.
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  auto b = cl.Regs(0, 4);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  // Taking the difference modulo 65536 keeps it right if the counter wraps between the reads: from
  // 65534 to 8 the subtraction gives -65526, and the cast turns that into 10.
  const int rise = static_cast<uint16_t>(b[0] - a[0]);
  // The counter climbs ten a second, with four counts allowed either way for ticks and reading
  // time. After exactly 1.0 s a rise of 6 to 14 passes.
  EXPECT_GE(rise, static_cast<int>(10 * secs) - 4) << secs;
  EXPECT_LE(rise, static_cast<int>(10 * secs) + 4) << secs;
  for (const auto& r : {a, b}) {
    EXPECT_EQ(r[1], 0);
    // Registers 2 and 3 hold one 32-bit float with the high word first. Swapping them would give a
    // quite different number, so the range check below also covers the word order.
    float v = std::bit_cast<float>((static_cast<uint32_t>(r[2]) << 16) | r[3]);
    EXPECT_GE(v, 25.0f);
    EXPECT_LE(v, 75.0f);
  }

  // Coil 0 blinks; the inputs are not the demo's (over two seconds the coil is seen both ways).
  bool seen[2] = {false, false};
  // Polls at most 25 times, 100 ms apart, and ends as soon as the coil has been seen both on and
  // off.
  for (int i = 0; i < 25 && !(seen[0] && seen[1]); i++) {
    const int coil = cl.Bit(1, 0);
    // A failed read gives -1, which must not be used as an index into seen.
    if (coil == 0 || coil == 1) seen[coil] = true;
    EXPECT_EQ(cl.Bit(2, 0), 0);
    EXPECT_EQ(cl.InputReg(0), 0);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen[0] && seen[1]);

  // A client's write to the counter becomes its new base.
  ASSERT_EQ(modbus_write_register(cl.ctx(), 0, 60000), 1);
  auto c = cl.Regs(0, 1);
  ASSERT_EQ(c.size(), 1u);
  // Between the write and the read the counter may already have moved on, so up to nine counts
  // above 60000 are accepted, a little under a second at ten a second.
  EXPECT_GE(c[0], 60000);
  EXPECT_LT(c[0], 60010);
}

// The listener stays alive to the end of the test, so its port is still occupied when the
// simulator tries to open it. Failing to listen ends with status 1, while a mistake in the flags
// ends with 2 (see CommandLine).
TEST(CvlSim, TakenPortExitsWithOne) {
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  Process p({testsupport::BinaryPath("cvl-sim"), "-addr", (*taken)->Addr()});
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.Stderr().find("address already in use"), std::string::npos) << p.Stderr();
  // The start line must not appear, since scripts and WaitStarted take it as the sign that the
  // port is open.
  EXPECT_EQ(p.Stderr().find("Modbus TCP on"), std::string::npos);
}

// The complete help text, compared character by character in CommandLine, both alone on standard
// output and after an error message on standard error. Adding a flag, or changing a default or a
// description, needs the same change here; the flags stand in alphabetical order.
const char* kUsage =
    "Usage of cvl-sim:\n"
    "  -addr string\n"
    "    \tlisten address (default \"0.0.0.0:5020\")\n"
    "  -baud int\n"
    "    \tline speed for -rtu (default 19200)\n"
    "  -close-after int\n"
    "    \tclose each connection after this many answers (Modbus TCP)\n"
    "  -control string\n"
    "    \tserve the control interface (HTTP and JSON) on this loopback address, for example 127.0.0.1:5021\n"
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
    "  -log\n"
    "    \tlog every request and its answer in hex\n"
    "  -map string\n"
    "    \tregister map (a JSON file): starting values, units, identification, faults\n"
    "  -parity string\n"
    "    \tparity for -rtu: none, even or odd (default \"none\")\n"
    "  -rtu string\n"
    "    \tserve Modbus RTU on this serial port instead of Modbus TCP\n"
    "  -rtu-over-tcp string\n"
    "    \tserve Modbus RTU frames over TCP on this address (as a serial device server does) instead of Modbus TCP\n"
    "  -save string\n"
    "    \tread the tables from this file at start and write them back on stop\n"
    "  -unit int\n"
    "    \tanswer only this unit id (0 = any)\n"
    "  -version\n"
    "    \tprint the version\n"
    "\nThe control interface (-control 127.0.0.1:5021) takes and gives JSON:\n"
    "  GET /units/UNIT/TABLE/ADDR?count=N   N values from ADDR (TABLE: coils, discrete, input, holding)\n"
    "  PUT /units/UNIT/TABLE/ADDR           {\"values\":[...]} written from ADDR on\n"
    "  GET /counters                        requests by function, exceptions sent, faults applied\n"
    "  GET /log?last=N                      the last N exchanges, as -log prints them\n"
    "  PUT /faults                          new faults, as in a map ({\"delay\":200}; {} clears them)\n";

// Runs the program once per case and compares the exit status and both output streams exactly, so
// output on the wrong stream fails as surely as wrong text.
TEST(CvlSim, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    // Empty unless a case says otherwise, which lets the error cases leave it out and still demand
    // a silent standard output.
    std::string out = "";
  };
  const std::string version = "cvl-sim (Corvane Voza) 1.1.0\n";
  // Help and version end with 0, mistakes with 2. Some cases guard close calls: "-versions" must
  // not match as "-version", "Even" is refused because parity names are case sensitive, and 256 is
  // the first unit id out of range.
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
      {{"-unit", "300"}, 2, std::string("invalid value \"300\" for flag -unit: use a unit id 0..255 (0 = any)\n") + kUsage},
      {{"-unit", "256"}, 2, std::string("invalid value \"256\" for flag -unit: use a unit id 0..255 (0 = any)\n") + kUsage},
      {{"-unit", "-1"}, 2, std::string("invalid value \"-1\" for flag -unit: use a unit id 0..255 (0 = any)\n") + kUsage},
      // A stray argument would otherwise end the flags silently.
      {{"map.json", "-addr", "127.0.0.1:1"}, 2,
       std::string("unexpected argument \"map.json\": cvl-sim takes flags only (a map is given with -map FILE)\n") + kUsage},
      {{"-demo=false", "extra"}, 2,
       std::string("unexpected argument \"extra\": cvl-sim takes flags only (a map is given with -map FILE)\n") + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testsupport::BinaryPath("cvl-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv);
    auto status = p.Wait(10s);
    // No status means the program was still running after 10 seconds, as it would be if a bad flag
    // were ignored and the simulator started serving.
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_EQ(p.Stderr(), c.err) << c.args[0];
    EXPECT_EQ(p.Stdout(), c.out) << c.args[0];
  }
}

// A file in a fresh folder, removed with it.
struct MapFile {
  // The body may call path() because all members, dir included, are constructed before it runs.
  // The file therefore exists by the time a test passes its path to the simulator.
  explicit MapFile(const std::string& text) { testsupport::WriteFile(path(), text); }
  std::string path() const { return dir.file("map.json"); }
  testsupport::TempDir dir;
};

// The identification texts of a unit, read with a function 43 request of our own (libmodbus
// has no call for it).
std::vector<std::string> Identification(int port, int unit) {
  // An empty list stands for any failure on the way: no connection, no answer within the deadline,
  // or an answer too short to hold objects.
  auto c = net::Dial("127.0.0.1:" + std::to_string(port), 3s);
  if (!c) return {};
  (*c)->SetDeadline(net::Clock::now() + 3s);
  // A Modbus TCP request: transaction 1, protocol 0, a length of 5 (the unit id and the four bytes
  // after it), then function 0x2B with type 0x0E, asking for the basic identification from object
  // 0 on.
  const uint8_t req[] = {0, 1, 0, 0, 0, 5, static_cast<uint8_t>(unit), 0x2B, 0x0E, 0x01, 0x00};
  if (!(*c)->Write(std::span<const uint8_t>(req))) return {};
  uint8_t head[7];
  if (!(*c)->ReadFull(head)) return {};
  // The length field also counts the unit id, which has already been read as the seventh header
  // byte, hence the minus one. For "ACME", "Zera Rizudavad" and "1.0" the field is 35 and 34 bytes
  // are left to read.
  std::vector<uint8_t> pdu((head[4] << 8 | head[5]) - 1);
  if (!(*c)->ReadFull(pdu) || pdu.size() < 7) return {};
  std::vector<std::string> out;
  // Seven bytes precede the objects, the last of them their number. Each object is an id, a length
  // and that many characters: with texts of 4, 14 and 3 characters the position goes from 7 to 13,
  // 29 and 34, the end. The loop goes by the size of the answer and not by the announced number.
  for (size_t at = 7; at + 2 <= pdu.size();) {
    const size_t len = pdu[at + 1];
    // The text is cut at the end of the received bytes, so a length that claims too much cannot
    // read beyond the buffer.
    out.emplace_back(reinterpret_cast<char*>(pdu.data() + at + 2), std::min(len, pdu.size() - at - 2));
    at += 2 + len;
  }
  return out;
}

TEST(CvlSim, MapWithUnits) {
  // The values at the top are the starting point of every listed unit, and a unit's own entries go
  // over them address by address. The three units cover an override, a value spanning two
  // registers, and an addition to another table.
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
  // With units in the map, -unit 0 means any of the listed ones: 0, 3, 4 and 255 stay silent,
  // unlike in UnitFilter. -unit 2 narrows it further, so 1 and 5 fall silent although the map has
  // them.
  const Case cases[] = {{"0", {1, 2, 5}, {0, 3, 4, 255}}, {"2", {2}, {1, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("-unit " + c.unitFlag);
    Sim sim({"-map", map.path(), "-unit", c.unitFlag});
    ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
    // The line printed after the start line differs with the flag: a list of units for 0, and the
    // singular form when one unit was picked.
    const std::string answering = c.unitFlag == "0" ? "units 1, 2, 5 answer" : "unit " + c.unitFlag + " answers";
    EXPECT_TRUE(sim.proc->WaitStderr(answering + "; other unit ids get no answer\n", 5s)) << sim.proc->Stderr();
    for (int u : c.answered) {
      Client cl(sim.port, u);
      ASSERT_TRUE(cl.ok());
      auto r = cl.Regs(0, 2);
      ASSERT_EQ(r.size(), 2u) << "unit " << u;
      if (u == 1) {
        // Register 0 keeps the 1 from the top of the map, while register 1 has the unit's own 10
        // in place of 2.
        EXPECT_EQ(r, (std::vector<uint16_t>{1, 10}));
      }
      if (u == 2) {
        // 21.5 as a 32-bit float is 0x41AC0000, stored high word first, so it replaces both shared
        // registers.
        EXPECT_EQ(r, (std::vector<uint16_t>{0x41AC, 0}));
      }
      if (u == 5) {
        // Unit 5 names no holding registers and keeps the shared 1 and 2; its own coil 3 comes on
        // top of them.
        EXPECT_EQ(r, (std::vector<uint16_t>{1, 2}));
        EXPECT_EQ(cl.Bit(1, 3), 1);
      }
      // The vendor comes from the top of the map for all three units, the product from unit 2's
      // own entry or else the built-in default, and the revision is the default throughout.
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
    // The demo would count register 0 upwards within the pause above, so finding its starting
    // value shows that it is off. A failed read gives an empty list, on which at() throws and
    // fails the test instead of reading out of bounds.
    EXPECT_EQ(one.Regs(0, 1).at(0), c.answered[0] == 2 ? 0x41AC : 1);
  }
}

TEST(CvlSim, ExampleMapStarts) {
  // The path is worked out from the place of this source file, so the test starts the example as
  // it stands in the source tree. lexically_normal folds the "../.." away.
  Sim sim({"-map", (std::filesystem::path(__FILE__).parent_path() / "../../examples/sim/pump-station.json").lexically_normal().string()});
  ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
  Client flow(sim.port, 5);
  ASSERT_TRUE(flow.ok());
  uint16_t r[2] = {};
  ASSERT_EQ(modbus_read_input_registers(flow.ctx(), 0, 2, r), 2);
  // 12.75 is 0x414C0000, so r[0] must be 0 and r[1] 0x414C. The shifts are the other way round
  // from those in DemoValues.
  EXPECT_EQ(std::bit_cast<float>(static_cast<uint32_t>(r[1]) << 16 | r[0]), 12.75f);  // low word first
  EXPECT_TRUE(sim.proc->WaitStderr("faults: exception 4 for function 6 at 0\n", 5s)) << sim.proc->Stderr();
}

TEST(CvlSim, ValuesMoveByThemselves) {
  // One value of each moving kind, in addresses that do not overlap: a ramp in register 0, a sine
  // as a float in registers 2 and 3, a counter in the inputs and a stepping coil. Register 1 is
  // left alone to show that nothing else writes there.
  MapFile map(R"({
  "holding": {"0": {"ramp": {"from": 0, "to": 60000, "period": 60}},
              "2": {"float": {"sine": {"mean": 50, "amplitude": 25, "period": 4}}}},
  "input": {"0": {"count": {"by": 2, "every": 0.1}}},
  "coils": {"0": {"steps": {"values": [1, 0], "seconds": 0.3}}},
  "missing": {"holding": ["4-9"]}
})");
  Sim sim({"-map", map.path()});
  ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
  Client cl(sim.port, 1);
  ASSERT_TRUE(cl.ok());
  std::this_thread::sleep_for(200ms);
  auto a = cl.Regs(0, 4);
  const int inA = cl.InputReg(0);
  const auto t0 = std::chrono::steady_clock::now();
  bool coil[2] = {false, false};
  // Ten polls 100 ms apart do two jobs. They outlast the coil's cycle of 0.6 s (two steps of 0.3
  // s), so both states turn up, and they let at least a second pass for the rates measured below.
  for (int i = 0; i < 10; i++) {
    const int c = cl.Bit(1, 0);
    if (c == 0 || c == 1) coil[c] = true;
    std::this_thread::sleep_for(100ms);
  }
  auto b = cl.Regs(0, 4);
  const int inB = cl.InputReg(0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  // The ramp climbs 1000 a second; the counter 20 a second.
  EXPECT_NEAR(b[0] - a[0], 1000 * secs, 250) << secs;
  // Adding 2 every 0.1 s makes 20 a second, and the tolerance of 6 is three of those steps. The
  // counts are compared with the measured time, as the loop may run longer than a second.
  EXPECT_NEAR(inB - inA, 20 * secs, 6) << secs;
  for (const auto& r : {a, b}) {
    // A mean of 50 and an amplitude of 25 keep the sine within 25..75, whatever moment of its
    // four-second period the read hits.
    const float v = std::bit_cast<float>(static_cast<uint32_t>(r[2]) << 16 | r[3]);
    EXPECT_GE(v, 25.0f);
    EXPECT_LE(v, 75.0f);
  }
  EXPECT_TRUE(coil[0] && coil[1]);
  // The demo is not running beside them, and the hole answers exception 2.
  EXPECT_EQ(cl.Regs(1, 1), (std::vector<uint16_t>{0}));
  uint16_t r[1];
  errno = 0;
  // Address 4 is the first of the missing range 4-9, so this also checks that the range includes
  // its lower end.
  EXPECT_EQ(modbus_read_registers(cl.ctx(), 4, 1, r), -1);
  EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
}

TEST(CvlSim, ExampleMapWithMovingValuesRuns) {
  const std::string path =
      (std::filesystem::path(__FILE__).parent_path() / "../../examples/sim/tank-line.json").lexically_normal().string();
  Sim sim({"-map", path});
  ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
  Client cl(sim.port, 1);
  ASSERT_TRUE(cl.ok());
  uint16_t r[2] = {};
  ASSERT_EQ(modbus_read_input_registers(cl.ctx(), 0, 2, r), 2) << modbus_strerror(errno);
  // This map stores its float high word first, whereas pump-station.json has the low word first.
  // The level moves, so only its range can be checked.
  const float level = std::bit_cast<float>(static_cast<uint32_t>(r[0]) << 16 | r[1]);
  EXPECT_GE(level, 1.0f);
  EXPECT_LE(level, 4.0f);
  errno = 0;
  // Register 2 is missing from this map. Reading it must fail with an illegal address and not
  // return a zero.
  EXPECT_EQ(modbus_read_registers(cl.ctx(), 2, 1, r), -1);
  EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
}

TEST(CvlSim, BadMapStopsWithTheLineAndTheReason) {
  // The line breaks matter: the faulty entry stands on the third line, and the message must say 3.
  // Two values from 65535 would need address 65536, one beyond the last.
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
  // Wait gives an optional, and an empty one is unequal to 2, so a simulator that keeps running
  // fails here too.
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
  // Empty flags leave the demo on, as that is the default. Both signals are tried with and without
  // it, because the program must leave its waiting cleanly in either state.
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
  // A hang-up (the terminal closed) saves as well; it is a POSIX signal, and Windows closes the
  // console with an event of its own.
  std::vector<int> signals = {SIGTERM, SIGINT};
  if (!testsupport::UnderWine()) signals.push_back(SIGHUP);
  // Each round continues with the file the round before saved. The signal's own number goes into
  // register 40, so the value found after the restart differs from round to round and cannot be
  // left over from an earlier save.
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    {
      Sim sim({"-demo=false", "-save", file});
      ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
      Client cl(sim.port, 1);
      ASSERT_TRUE(cl.ok());
      ASSERT_EQ(modbus_write_register(cl.ctx(), 40, sig), 1);
      ASSERT_EQ(modbus_write_bit(cl.ctx(), 9, 1), 1);
      sim.proc->Signal(sig);
      // Waiting for the exit before starting the next simulator ensures that the file has been
      // written completely by the time it is read.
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
  // The JSON breaks off after the key, on the first line, hence ":1:" in the message. The program
  // must end with 2 and not start with empty tables, which a later save would put over the user's
  // file.
  Sim broken({"-save", file});
  EXPECT_EQ(broken.proc->Wait(10s), 2);
  EXPECT_NE(broken.proc->Stderr().find(file + ":1: syntax error"), std::string::npos) << broken.proc->Stderr();
  EXPECT_EQ(testsupport::ReadFile(file), "{\"holding\": ");
}

TEST(CvlSim, RefusesWhatCannotWork) {
  MapFile map(R"({"units": {"1": {}, "5": {}}})");
  testsupport::TempDir dir;
  const std::string folder = dir.path();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The expected text is searched for within the output. The entry for a folder that does not
  // exist ends after the colon, because the reason that follows it comes from the system. The
  // first case names the units the map has, so the user can correct the flag.
  const Case cases[] = {
      {"a unit the map does not have", {"-map", map.path(), "-unit", "7"},
       "invalid value \"7\" for flag -unit: the map has units 1, 5 only\n"},
      {"a folder as the map", {"-map", folder}, "cannot read " + folder + ": it is a folder, not a file\n"},
      {"a folder to save to", {"-save", folder}, "cannot save the tables to " + folder + ": it is a folder, not a file\n"},
      {"saving where nothing can be written", {"-save", dir.file("none/tables.json")},
       "cannot save the tables to " + dir.file("none/tables.json") + ": "},
      {"saving over the map", {"-map", map.path(), "-save", map.path()},
       "-save " + map.path() + " would replace the map it starts from, losing its identification, faults and value "
       "objects: save to another file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.args);
    EXPECT_EQ(sim.proc->Wait(10s), 2);
    // A refusal must come before the port is opened: the reason is there, the status is 2 and the
    // start line is absent.
    EXPECT_NE(sim.proc->Stderr().find(c.err), std::string::npos) << sim.proc->Stderr();
    EXPECT_EQ(sim.proc->Stderr().find("Modbus TCP on"), std::string::npos) << sim.proc->Stderr();
  }
  // The map was named as the file to save to in the last case, so its text is compared to show
  // that the refusal left it untouched.
  EXPECT_EQ(testsupport::ReadFile(map.path()), R"({"units": {"1": {}, "5": {}}})");
}

TEST(CvlSim, DemoLeavesAMapsValuesAlone) {
  struct Case {
    const char* name;
    std::string map;
    bool moves;  // holding register 0 counts
  };
  // The demo flag defaults to true and is not given here, so the map decides. Without a "demo"
  // entry the values stay at rest; with it, register 0 counts on from the map's 7 while the input
  // register and the discrete input keep theirs.
  const Case cases[] = {
      {"a map without demo", R"({"input": {"0": 500}, "discrete": {"0": 1}, "holding": {"0": 7}})", false},
      {"a map that asks for the demo", R"({"input": {"0": 500}, "discrete": {"0": 1}, "holding": {"0": 7}, "demo": true})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapFile map(c.map);
    Sim sim({"-map", map.path()});
    ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
    Client cl(sim.port, 1);
    ASSERT_TRUE(cl.ok());
    // Long enough for about four counts at ten a second, which makes the h[0] > 7 below dependable
    // and gives an unwanted demo time to show itself.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(cl.InputReg(0), 500);
    EXPECT_EQ(cl.Bit(2, 0), 1);
    auto h = cl.Regs(0, 1);
    ASSERT_EQ(h.size(), 1u);
    if (c.moves) {
      EXPECT_GT(h[0], 7);
    } else {
      EXPECT_EQ(h[0], 7);
    }
  }
}

TEST(CvlSim, ServesAgainOnceDescriptorsComeBack) {
  CV_SKIP_UNDER_WINE("the descriptor limit is set with prlimit, a Linux tool");
  // The command begins with prlimit and not with the simulator, so Sim cannot start it. The port
  // is therefore picked beforehand instead of being read from the start line.
  const int port = testsupport::FreePort();
  // Sets the soft and the hard limit to 64 descriptors. The process then runs short long before
  // the hundred clients below are connected.
  Process sim({"prlimit", "--nofile=64:64", "--", testsupport::BinaryPath("cvl-sim"), "-demo=false", "-addr",
               "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(sim.WaitStderr("Modbus TCP on", 10s)) << sim.Stderr();
  {
    // Far more clients than descriptors; each sends a request so the simulator holds it (those
    // beyond what it can hold are closed by it).
    std::vector<std::unique_ptr<net::Conn>> idle;
    for (int i = 0; i < 100; i++) {
      auto c = net::Dial("127.0.0.1:" + std::to_string(port), 3s);
      ASSERT_TRUE(c.has_value()) << i;
      // A complete request for one holding register at address 0 of unit 1. The answer is not
      // read, as only the open connection matters.
      const uint8_t req[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
      (void)(*c)->Write(std::span<const uint8_t>(req));
      idle.push_back(std::move(*c));
    }
    // Waits for the message while all clients are still held, so the simulator is known to have
    // reached the shortage before the block closes them.
    ASSERT_TRUE(sim.WaitStderr(
        "cannot take a connection: too many open files; new clients are turned away until others close\n", 10s))
        << sim.Stderr();
  }
  // They have all gone: a new client is served, without any other connection coming first.
  Client cl(port, 1);
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl.Regs(0, 1), (std::vector<uint16_t>{0})) << modbus_strerror(errno) << "\n" << sim.Stderr();
  // One line for the whole shortage.
  const std::string err = sim.Stderr();
  // The first and the last occurrence are at the same place, so the message was printed once,
  // however many clients were turned away.
  EXPECT_EQ(err.find("cannot take"), err.rfind("cannot take")) << err;
}

// One HTTP request to the control interface; the status and the body of its answer (status 0
// when there was none).
struct HTTPAnswer {
  int status = 0;
  std::string body;
};
HTTPAnswer HTTP(int port, const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& host = "127.0.0.1") {
  auto c = net::Dial("127.0.0.1:" + std::to_string(port), 3s);
  if (!c) return {};
  (*c)->SetDeadline(net::Clock::now() + 5s);
  // "Connection: close" makes the server end the connection after its answer, so the loop below
  // can read to the end without working out the length of the body.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!(*c)->Write(std::string_view(req))) return {};
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    // An error and a passed deadline end the loop just as a normal close does; whatever arrived
    // before is still evaluated.
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  HTTPAnswer a;
  if (got.rfind("HTTP/1.1 ", 0) != 0) return a;
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  // Anything that does not begin this way has returned above with status 0.
  a.status = std::stoi(got.substr(9, 3));
  const size_t end = got.find("\r\n\r\n");
  if (end != std::string::npos) a.body = got.substr(end + 4);
  return a;
}

// A simulator with its control interface on a port of its own.
struct ControlledSim {
  // The control port has to be known for the flag and for HTTP calls, so it is picked in advance,
  // while the Modbus port is still chosen by the system through Sim.
  explicit ControlledSim(std::vector<std::string> extra) : control(testsupport::FreePort()) {
    extra.push_back("-control");
    extra.push_back("127.0.0.1:" + std::to_string(control));
    sim = std::make_unique<Sim>(extra);
  }
  bool WaitStarted() {
    // Both interfaces have to be up before a test uses either. If the Modbus start line does not
    // come, the && skips waiting for the control line.
    return sim->WaitStarted() &&
           sim->proc->WaitStderr("control interface on http://127.0.0.1:" + std::to_string(control) + "/\n", 10s);
  }
  int control;
  std::unique_ptr<Sim> sim;
};

TEST(CvlSim, ControlWhileAClientReadsAndWrites) {
  // Unit 1 starts with empty tables, and unit 5 has one input register. The missing range stands
  // at the top of the map and so applies to unit 1 as well, as the refusals below show.
  MapFile map(R"({"units": {"1": {}, "5": {"input": {"7": 70}}}, "missing": {"holding": ["100-199"]}})");
  ControlledSim cs({"-map", map.path()});
  ASSERT_TRUE(cs.WaitStarted()) << cs.sim->proc->Stderr();
  const int port = cs.sim->port, ctl = cs.control;
  Client one(port, 1), five(port, 5);
  ASSERT_TRUE(one.ok() && five.ok());

  // The sensors: input registers and discrete inputs set from outside, read by the client.
  EXPECT_EQ(HTTP(ctl, "PUT", "/units/5/input/7", R"({"values": [1234, -1]})").body, "{\"values\":[1234,65535]}\n");
  uint16_t in[2] = {};
  ASSERT_EQ(modbus_read_input_registers(five.ctx(), 7, 2, in), 2);
  EXPECT_EQ(in[0], 1234);
  // The -1 that was put in is kept as its 16-bit pattern, so the client and the control
  // interface's own answer both show 65535.
  EXPECT_EQ(in[1], 65535);
  EXPECT_EQ(HTTP(ctl, "PUT", "/units/1/discrete/3", R"({"values": [true, 0, 1]})").status, 200);
  uint8_t bits[3] = {};
  ASSERT_EQ(modbus_read_input_bits(one.ctx(), 3, 3, bits), 3);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[2], 1);
  // Unit 1's tables are its own.
  EXPECT_EQ(HTTP(ctl, "GET", "/units/5/discrete/3?count=3").body, "{\"values\":[0,0,0]}\n");

  // What the client writes, the control interface reads, and the other way round.
  const uint16_t regs[3] = {10, 20, 30};
  // The number and kind of Modbus requests in this test matter: the counters checked near the end
  // expect one each of functions 2, 4, 5 and 16.
  ASSERT_EQ(modbus_write_registers(one.ctx(), 40, 3, regs), 3);
  ASSERT_EQ(modbus_write_bit(one.ctx(), 2, 1), 1);
  EXPECT_EQ(HTTP(ctl, "GET", "/units/1/holding/40?count=3").body, "{\"values\":[10,20,30]}\n");
  EXPECT_EQ(HTTP(ctl, "GET", "/units/1/coils/2").body, "{\"values\":[1]}\n");
  EXPECT_EQ(HTTP(ctl, "PUT", "/units/1/holding/41", R"({"values": [99]})").status, 200);
  EXPECT_EQ(one.Regs(40, 3), (std::vector<uint16_t>{10, 99, 30}));

  // The hole answers exception 2 to the client and is refused by the control interface too.
  uint16_t r[2];
  errno = 0;
  // Registers 99 and 100 straddle the edge of the hole, and one missing address fails the whole
  // read. The read of 98 and 99 that follows stops just short of it and succeeds.
  EXPECT_EQ(modbus_read_registers(one.ctx(), 99, 2, r), -1);
  EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
  EXPECT_EQ(one.Regs(98, 2), (std::vector<uint16_t>{0, 0}));

  // Refusals: a status and a sentence.
  struct Refused {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // A path that names something not there (unit, table, address, hole) gives 404, a value or count
  // that makes no sense gives 400, and a method the path does not take gives 405. The message is
  // compared in full, so it must name the offending value.
  const Refused refused[] = {
      {"GET", "/units/7/holding/0", "", 404, "unit 7 does not answer here (units that answer: 1, 5)"},
      {"GET", "/units/x/holding/0", "", 404, "unit \"x\": a unit id is 0..255"},
      {"GET", "/units/1/registers/0", "", 404, "no table \"registers\": use coils, discrete, input or holding"},
      {"GET", "/units/1/holding/65536", "", 404, "address \"65536\": an address is 0..65535"},
      {"GET", "/units/1/holding/65535?count=2", "", 400, "holding 65535: 2 values do not fit below address 65536"},
      {"GET", "/units/1/holding/0?count=0", "", 400, "count=0 is not a whole number of 1 or more"},
      {"GET", "/units/1/holding/150", "", 404, "holding 100..199 of unit 1 are missing from the map"},
      {"PUT", "/units/1/coils/0", R"({"values": [2]})", 400, "coils: a bit is 0, 1, true or false, not 2"},
      {"PUT", "/units/1/holding/0", R"({"values": [70000]})", 400,
       "holding: a register is a whole number -32768..65535, not 70000"},
      {"PUT", "/units/1/holding/0", R"({"values": []})", 400, "the body must carry \"values\", a list of at least one value"},
      {"PUT", "/units/1/holding/0", "[1]", 400, "the body must be a JSON object like {\"values\":[1,2]}"},
      {"POST", "/units/1/holding/0", "", 405, "/units/1/holding/0 takes GET, PUT only"},
      {"GET", "/status", "", 404, "no such path \"/status\": use /units/UNIT/TABLE/ADDR, /counters, /log or /faults"},
      {"PUT", "/faults", R"({"drop": 200})", 400, "drop must be a whole number 0..100"},
      {"PUT", "/faults", R"({"slow": 1})", 400, "unknown fault \"slow\" (delay, jitter, drop, exception, close_after, garble)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = HTTP(ctl, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    // The expected body goes through the JSON library so that quotation marks inside the message
    // are escaped as in a real answer, for example around "x" in the second case.
    EXPECT_EQ(a.body, (nlohmann::json{{"error", c.error}}).dump() + "\n");
  }
  // A request for a name other than the loopback's is not served: a web page cannot reach in.
  EXPECT_EQ(HTTP(ctl, "GET", "/counters", "", "attacker.example").status, 403);
  // Only a loopback address serves it: it has no password.
  Process open({testsupport::BinaryPath("cvl-sim"), "-demo=false", "-addr", "127.0.0.1:" + std::to_string(testsupport::FreePort()),
                "-control", "0.0.0.0:" + std::to_string(testsupport::FreePort())});
  EXPECT_EQ(open.Wait(10s), 1);
  EXPECT_NE(open.Stderr().find("the control interface listens on a loopback address only"), std::string::npos) << open.Stderr();
  // A failed write changed nothing.
  EXPECT_EQ(one.Regs(0, 1), (std::vector<uint16_t>{0}));

  // Faults while it runs: the client sees them at once, and an empty object clears them.
  EXPECT_EQ(HTTP(ctl, "PUT", "/faults", R"({"exception": "3:0:4"})").body,
            "{\"faults\":\"exception 4 for function 3 at 0\"}\n");
  errno = 0;
  // The injected fault 3:0:4 hits function 3 at address 0, so this read, which worked a moment
  // ago, now comes back with exception 4.
  EXPECT_EQ(modbus_read_registers(one.ctx(), 0, 1, r), -1);
  EXPECT_EQ(errno, EMBXSFAIL) << modbus_strerror(errno);
  // The faults must be cleared before the next read. That read is also the last Modbus request of
  // the test and so the newest line of the log examined below.
  EXPECT_EQ(HTTP(ctl, "PUT", "/faults", "{}").body, "{\"faults\":\"none\"}\n");
  EXPECT_EQ(one.Regs(0, 1), (std::vector<uint16_t>{0}));

  // The counters saw all of it.
  auto counters = nlohmann::json::parse(HTTP(ctl, "GET", "/counters").body);
  EXPECT_EQ(counters["requests_by_function"]["2"], 1);
  EXPECT_EQ(counters["requests_by_function"]["4"], 1);
  EXPECT_EQ(counters["requests_by_function"]["5"], 1);
  EXPECT_EQ(counters["requests_by_function"]["16"], 1);
  // Six requests with function 3 have been sent by now, the refused and the faulted one included;
  // the check asks for five or more. Traffic on the control interface is not Modbus and does not
  // count here.
  EXPECT_GE(counters["requests_by_function"]["3"], 5);
  EXPECT_EQ(counters["exceptions"], 2);  // the hole and the injected exception
  // One fault was applied, the injected exception. The hole raises the count of exceptions but is
  // no fault.
  EXPECT_EQ(counters["faults"], 1);

  // The last exchanges, as the traffic log prints them.
  auto log = nlohmann::json::parse(HTTP(ctl, "GET", "/log?last=2").body)["lines"];
  ASSERT_EQ(log.size(), 2u);
  // The lines run from older to newer: index 1 is the successful read after clearing, index 0 the
  // one answered with the injected exception.
  const std::string last = log[1];
  EXPECT_NE(last.find(" unit 1 function 3: "), std::string::npos) << last;
  EXPECT_NE(last.find(" 01 03 00 00 00 01 -> "), std::string::npos) << last;
  const std::string faulted = log[0];
  EXPECT_NE(faulted.find(" unit 1 function 3: "), std::string::npos) << faulted;
  // An exception answer carries the function with its top bit set, 3 becoming 0x83, and then the
  // code, 4.
  EXPECT_NE(faulted.find(" 01 83 04 ("), std::string::npos) << faulted;
}

// The control interface's HTTP: requests one after another on a kept connection, the go-ahead
// for a client that waits before sending its body, and the limits on headers and bodies.
TEST(CvlSim, ControlKeepsConnectionsAndHoldsItsLimits) {
  ControlledSim cs({"-demo=false"});
  ASSERT_TRUE(cs.WaitStarted()) << cs.sim->proc->Stderr();
  // Opens a raw connection that stays under the test's control, because HTTP() closes after one
  // request. It returns null on failure, so callers assert on the result before using it.
  auto open = [&] {
    auto c = net::Dial("127.0.0.1:" + std::to_string(cs.control), 3s);
    EXPECT_TRUE(c.has_value());
    if (c) (*c)->SetDeadline(net::Clock::now() + 10s);
    return c ? std::move(*c) : nullptr;
  };
  // Reads until `until` has arrived (or the connection ends); returns all that came.
  auto readUntil = [](net::Conn& c, std::string_view until) {
    std::string got;
    uint8_t buf[4096];
    // Searches all that has been collected and not just the newest piece, since the end mark may
    // be split between two reads.
    while (got.find(until) == std::string::npos) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return got;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(cs.control) + "\r\n";

  {
    auto c = open();
    ASSERT_TRUE(c);
    const std::string put = R"({"values": [7]})";
    ASSERT_TRUE(c->Write("PUT /units/1/holding/3 HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(put.size()) +
                         "\r\n\r\n" + put));
    // The body is the last part of an answer, so reading up to it uses up the first answer
    // completely. Left-over bytes would otherwise appear in front of the next answer on this
    // connection, which is compared from its first character.
    EXPECT_NE(readUntil(*c, "{\"values\":[7]}\n").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    // The same connection, a client that waits for the go-ahead before its body.
    ASSERT_TRUE(c->Write("PUT /units/1/holding/4 HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: " +
                         std::to_string(put.size()) + "\r\n\r\n"));
    // Nothing but the go-ahead may arrive while the body is still held back; a final answer at
    // this point would break the comparison.
    EXPECT_EQ(readUntil(*c, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c->Write(put));
    const std::string a = readUntil(*c, "{\"values\":[7]}\n");
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Content-Type: application/json\r\n"), std::string::npos) << a;
    // Read over a separate connection: both writes took effect, the one sent in one piece and the
    // one sent in two.
    EXPECT_EQ(HTTP(cs.control, "GET", "/units/1/holding/3?count=2").body, "{\"values\":[7,7]}\n");
  }
  struct Limit {
    const char* name;
    std::string request;
    std::string status;
  };
  // 17000 characters in one header exceed 16384, and 1048577 is one byte over 1 MiB. That second
  // request sends only the beginning of its body, so the refusal must follow from the announced
  // length without waiting for the rest.
  const Limit limits[] = {
      {"header over 16 KiB", "GET /counters HTTP/1.1\r\n" + host + "X-Pad: " + std::string(17000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"body over 1 MiB", "PUT /faults HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n{\"delay\":",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    // Each case uses a fresh connection, so a refusal that ends one cannot affect the next.
    auto c = open();
    ASSERT_TRUE(c);
    (void)c->Write(l.request);
    const std::string a = readUntil(*c, "\r\n\r\n");
    EXPECT_EQ(a.rfind(l.status, 0), 0u) << a;
  }
  // Still serving.
  EXPECT_EQ(HTTP(cs.control, "GET", "/units/1/holding/3").status, 200);
}

TEST(CvlSim, TrafficLogOneLineAnExchange) {
  Sim sim({"-demo=false", "-log", "-unit", "3"});
  ASSERT_TRUE(sim.WaitStarted()) << sim.proc->Stderr();
  Client cl(sim.port, 3);
  ASSERT_TRUE(cl.ok());
  ASSERT_EQ(modbus_write_register(cl.ctx(), 1, 0x2A), 1);
  uint16_t r[1];
  errno = 0;
  EXPECT_EQ(modbus_read_registers(cl.ctx(), 65535, 2, r) , -1);
  // The exception answer belongs to the second request, so once its line is there the line of the
  // first is there too, and both can be checked in one copy of the output.
  ASSERT_TRUE(sim.proc->WaitStderr(" 03 83 02 (", 5s)) << sim.proc->Stderr();
  // "YYYY/MM/DD hh:mm:ss tcp 127.0.0.1:PORT unit 3 function 6: REQUEST -> ANSWER (0.1 ms)"
  const std::string err = sim.proc->Stderr();
  const size_t w = err.find(" unit 3 function 6: ");
  ASSERT_NE(w, std::string::npos) << err;
  // Cuts out the whole line around w. With line breaks at 80 and 170 it takes 89 characters from
  // 81 on. If no break comes before w, rfind gives npos, whose wrap-around makes the start 0 and
  // the length right as well.
  const std::string line = err.substr(err.rfind('\n', w) + 1, err.find('\n', w) - err.rfind('\n', w) - 1);
  EXPECT_NE(line.find(" tcp 127.0.0.1:"), std::string::npos) << line;
  // libmodbus numbers its transactions from 1, hence 00 01. A write to a single register is
  // answered with an echo, so request and answer show the same bytes.
  EXPECT_NE(line.find(": 00 01 00 00 00 06 03 06 00 01 00 2a -> 00 01 00 00 00 06 03 06 00 01 00 2a ("), std::string::npos)
      << line;
  // The second transaction asks for two registers from 65535. The answer has length 3: the unit
  // id, 0x83 and exception code 2.
  EXPECT_NE(err.find(" unit 3 function 3: 00 02 00 00 00 06 03 03 ff ff 00 02 -> 00 02 00 00 00 03 03 83 02 ("),
            std::string::npos)
      << err;
}

TEST(CvlSim, RTUOnAPty) {
  testsupport::Pty pty;
  // The name the simulator opens: the pty itself, or under Wine a COM port linked to it.
  const std::string dev = testsupport::SerialPortName(pty.path());
  // With 100 percent garbling the outcome is not left to chance: the one answer read below must be
  // spoiled. -log is on so that the frames can be checked in the output.
  Process sim({testsupport::BinaryPath("cvl-sim"), "-rtu", dev, "-baud", "9600", "-parity", "even", "-unit", "3",
               "-demo=false", "-garble", "100", "-log"});
  // 8E1 means 8 data bits, even parity and 1 stop bit, so this line confirms that -baud, -parity
  // and -unit were all taken over.
  ASSERT_TRUE(sim.WaitStderr("Corvane Zera rizudavad: Modbus RTU on " + dev + " at 9600 baud, 8E1 (unit 3, 0 = any)\n", 10s))
      << sim.Stderr();
  EXPECT_TRUE(sim.WaitStderr("faults: 100% of answers garbled (wrong checksum)\n", 5s)) << sim.Stderr();
  pty.write(testsupport::withCRC({3, 6, 0, 1, 0, 9}));
  testsupport::Bytes answer = pty.read(2000ms);
  testsupport::Bytes want = testsupport::withCRC({3, 6, 0, 1, 0, 9});
  // The answer to a single write repeats the request, and garbling inverts both checksum bytes
  // while the rest stays intact. The expected frame is therefore the request with its last two
  // bytes flipped.
  want[want.size() - 2] ^= 0xFF;
  want[want.size() - 1] ^= 0xFF;
  EXPECT_EQ(answer, want);
  // The traffic log shows the frames as they travelled, checksums included.
  EXPECT_TRUE(sim.WaitStderr(" rtu " + dev + " unit 3 function 6: 03 06 00 01 00 09 ", 5s)) << sim.Stderr();

  CV_SKIP_UNDER_WINE("Wine does not refuse a second open of a COM port, and open failures carry Windows' own words");
  // Each refusal ends the program before it serves anything.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The first simulator still holds the pty, so opening it again reports busy with status 1. The
  // third case names the same busy port yet must end with 2, which shows that the flags are
  // checked before the port is opened.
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
