// The register map: a table of good maps and what each gives the device, a table of bad maps
// and the line and reason each is refused with, and saved tables read back.
#include "cmd/cvl-sim/sim_map.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <set>

namespace sim {
namespace {

// Together hi and lo split a float's 32-bit pattern into the two registers it takes. 21.5f is
// 0x41AC0000, so hi gives 0x41AC and lo gives 0. Every float used in the maps here with an exact
// register check has a zero low half, so a swapped word order shows up as the nonzero word in the
// wrong register.
uint16_t hi(float f) { return static_cast<uint16_t>(std::bit_cast<uint32_t>(f) >> 16); }
uint16_t lo(float f) { return static_cast<uint16_t>(std::bit_cast<uint32_t>(f)); }

TEST(SimMap, GoodMaps) {
  struct Case {
    const char* name;
    const char* text;
    // Gets the device after ApplyMap has filled it, and the parsed map, so that a case can look at
    // what never reaches the registers, such as faults and motions.
    std::function<void(modbus::Server&, const Map&)> check;
  };
  const Case cases[] = {
      {"empty", "{}", [](modbus::Server& d, const Map& m) {
         EXPECT_TRUE(d.Units.empty());
         EXPECT_EQ(d.Holding[0], 0);
         EXPECT_FALSE(m.faults);
         EXPECT_FALSE(m.demo);
       }},
      {"numbers, runs and negative registers",
       R"({"holding": {"10": [1, 2, 65535], "20": -1}, "input": {"0": 7}})",
       [](modbus::Server& d, const Map&) {
         // A list fills consecutive addresses from its key: 10, 11 and 12 here. Address 13 is
         // checked too, to show that the run ends where the list does.
         EXPECT_EQ(d.Holding[10], 1);
         EXPECT_EQ(d.Holding[12], 65535);
         EXPECT_EQ(d.Holding[13], 0);
         // A negative number is stored in two's complement, so -1 and 65535 give the same
         // register.
         EXPECT_EQ(d.Holding[20], 0xFFFF);
         EXPECT_EQ(d.Input[0], 7);
       }},
      {"bits as numbers and booleans", R"({"coils": {"0": [1, 0, true]}, "discrete": {"65535": false, "7": 1}})",
       [](modbus::Server& d, const Map&) {
         EXPECT_EQ(d.Coils[0], 1);
         EXPECT_EQ(d.Coils[1], 0);
         EXPECT_EQ(d.Coils[2], 1);
         EXPECT_EQ(d.Discrete[7], 1);
       }},
      {"floats in both word orders",
       R"({"holding": {"0": {"float": 21.5}, "2": {"float": [1.5, -2], "order": "low-first"}}})",
       [](modbus::Server& d, const Map&) {
         // A float takes two registers, and without an order the high word comes first.
         EXPECT_EQ(d.Holding[0], hi(21.5f));
         EXPECT_EQ(d.Holding[1], lo(21.5f));
         // The order swaps the words inside each float, not the floats in the list: 1.5 still
         // takes 2 and 3, and -2 takes 4 and 5.
         EXPECT_EQ(d.Holding[2], lo(1.5f));
         EXPECT_EQ(d.Holding[3], hi(1.5f));
         EXPECT_EQ(d.Holding[4], lo(-2.0f));
         EXPECT_EQ(d.Holding[5], hi(-2.0f));
       }},
      {"holes, common and per unit",
       R"({"missing": {"holding": ["100-199", 300], "Coils": ["7"]},
           "units": {"1": {}, "2": {"missing": {"input": ["0-0", "65535"]}}}})",
       [](modbus::Server& d, const Map&) {
         using R = modbus::Tables::Range;
         // An assertion rather than an expectation, because the lines below dereference both
         // units.
         ASSERT_EQ(d.Units.size(), 2u);
         // Both ends of a range belong to it, so the plain number 300 becomes 300 to 300. Unit 1
         // names no holes of its own and gets the common ones.
         EXPECT_EQ(d.Units[1]->MissingHolding, (std::vector<R>{{100, 199}, {300, 300}}));
         EXPECT_EQ(d.Units[1]->MissingCoils, (std::vector<R>{{7, 7}}));
         EXPECT_TRUE(d.Units[1]->MissingInput.empty());
         // A unit's own holes come on top of the common ones: unit 2 keeps the holding ranges and
         // adds input ranges that unit 1 does not see.
         EXPECT_EQ(d.Units[2]->MissingHolding, (std::vector<R>{{100, 199}, {300, 300}}));
         EXPECT_EQ(d.Units[2]->MissingInput, (std::vector<R>{{0, 0}, {65535, 65535}}));
       }},
      {"moving values", R"({"holding": {"0": {"ramp": {"from": 0, "to": 100, "period": 10}},
                                  "1": [5, {"count": {"every": 0.5}}],
                                  "10": {"float": {"sine": {"mean": 50, "amplitude": 25, "period": 12}}, "order": "low-first"}},
           "input": {"3": {"int32": {"random": {"min": -5, "max": 5, "every": 2}}}},
           "coils": {"7": {"steps": {"values": [true, 0, 1], "seconds": [1, 2, 0.5]}}},
           "discrete": {"0": [1, {"random": {"every": 1}}]}})",
       [](modbus::Server& d, const Map& m) {
         // In the order the tables and addresses come: coils, discrete, holding, input.
         const auto& mv = m.common.moving;
         // Checked before the indexing below. The plain values in the lists are not motions and do
         // not count towards the six.
         ASSERT_EQ(mv.size(), 6u);
         // Booleans in steps become numbers, so true is 1.
         EXPECT_EQ(mv[0].values, (std::vector<double>{1, 0, 1}));
         EXPECT_EQ(mv[0].seconds, (std::vector<double>{1, 2, 0.5}));
         EXPECT_EQ(mv[1].table, Motion::Table::Discrete);
         EXPECT_EQ(mv[1].addr, 1);
         EXPECT_EQ(mv[1].b, 1);  // a bit: 0 or 1 unless told
         EXPECT_EQ(mv[2].kind, Motion::Kind::Ramp);
         EXPECT_EQ(mv[2].addr, 0);
         EXPECT_EQ(mv[2].b, 100);
         EXPECT_EQ(mv[3].kind, Motion::Kind::Count);
         EXPECT_EQ(mv[3].addr, 2);  // after the plain 5 at address 1
         EXPECT_EQ(mv[3].a, 1);     // by 1 unless told
         EXPECT_EQ(mv[4].encoding, Motion::Encoding::Float);
         EXPECT_EQ(mv[4].addr, 10);
         // The order stands beside float in the value object, outside the sine, and still has to
         // reach the motion.
         EXPECT_TRUE(mv[4].lowFirst);
         EXPECT_EQ(mv[5].encoding, Motion::Encoding::Int32);
         EXPECT_EQ(mv[5].table, Motion::Table::Input);
         EXPECT_EQ(mv[5].a, -5);
         // The plain 5 is written to the device by ApplyMap, while the motions stay in the map
         // until AddMotions hands them to a Mover, which this test does not do.
         EXPECT_EQ(d.Holding[1], 5);
       }},
      {"the word order of a whole map", R"({"word_order": "low-first", "input": {"0": {"uint32": 305419896}}})",
       [](modbus::Server& d, const Map&) {
         // 305419896 is 0x12345678, so with the low word first the registers hold 0x5678 and then
         // 0x1234. The order is set at the top of the map and not in the value object.
         EXPECT_EQ(d.Input[0], 0x5678);
         EXPECT_EQ(d.Input[1], 0x1234);
       }},
      {"32-bit integers", R"({"holding": {"0": {"int32": -2}, "2": {"uint32": 4294967295}}})",
       [](modbus::Server& d, const Map&) {
         // -2 is 0xFFFFFFFE in 32 bits, and the default order puts the high word 0xFFFF first.
         EXPECT_EQ(d.Holding[0], 0xFFFF);
         EXPECT_EQ(d.Holding[1], 0xFFFE);
         EXPECT_EQ(d.Holding[3], 0xFFFF);
       }},
      {"texts two characters to a register", R"({"holding": {"0": {"text": "PUMP-7"}, "10": {"text": "AB", "registers": 3}}})",
       [](modbus::Server& d, const Map&) {
         // The first character goes into the high byte: 'P' is 0x50 and 'U' is 0x55, which makes
         // 0x5055.
         EXPECT_EQ(d.Holding[0], 'P' << 8 | 'U');
         EXPECT_EQ(d.Holding[2], '-' << 8 | '7');
         EXPECT_EQ(d.Holding[10], 'A' << 8 | 'B');
         // "AB" fills one register, and the other registers asked for are padded with zeros.
         EXPECT_EQ(d.Holding[11], 0);
       }},
      {"an odd text ends in a zero byte", R"({"input": {"0": {"text": "abc"}}})",
       [](modbus::Server& d, const Map&) { EXPECT_EQ(d.Input[1], 'c' << 8); }},
      {"identification, names in any letter case", R"({"Identification": {"VENDOR": "ACME", "product": "Pump"}})",
       [](modbus::Server& d, const Map&) {
         EXPECT_EQ(d.ID.Vendor, "ACME");
         EXPECT_EQ(d.ID.Product, "Pump");
         // The map does not name a revision, so the device's default stays.
         EXPECT_EQ(d.ID.Revision, "1.0");
       }},
      {"units start from the common values",
       R"({"holding": {"0": [9, 9]}, "units": {"1": {}, "2": {"holding": {"1": 5}, "identification": {"product": "B"}}}})",
       [](modbus::Server& d, const Map&) {
         ASSERT_EQ(d.Units.size(), 2u);
         // Unit 1 is an empty object and takes both common values. Unit 2 replaces address 1 only,
         // so its address 0 still holds the common 9.
         EXPECT_EQ(d.Units[1]->Holding[1], 9);
         EXPECT_EQ(d.Units[2]->Holding[0], 9);
         EXPECT_EQ(d.Units[2]->Holding[1], 5);
         EXPECT_EQ(d.Units[2]->ID.Product, "B");
         // Unit 2's product must not leak into unit 1, which keeps the default.
         EXPECT_EQ(d.Units[1]->ID.Product, "Zera Rizudavad");
       }},
      {"faults and demo",
       R"({"faults": {"delay": 200, "jitter": 20, "drop": 5, "garble": 1, "close_after": 3, "exception": ["3:100:2", "6:1:4"]}, "demo": false})",
       [](modbus::Server&, const Map& m) {
         // The fault settings are dereferenced below, so the test stops here if the map gave none.
         ASSERT_TRUE(m.faults);
         EXPECT_EQ(m.faults->delayMs, 200);
         EXPECT_EQ(m.faults->jitterMs, 20);
         EXPECT_EQ(m.faults->dropPercent, 5);
         EXPECT_EQ(m.faults->garblePercent, 1);
         EXPECT_EQ(m.faults->closeAfter, 3);
         EXPECT_EQ(m.faults->exceptions.size(), 2u);
         EXPECT_EQ(m.demo, false);
       }},
      {"comments", "{\n  // the pump\n  \"holding\": {\"0\": 1} /* done */\n}",
       [](modbus::Server& d, const Map&) { EXPECT_EQ(d.Holding[0], 1); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas, where a failed line alone would not tell which case it
    // belongs to.
    SCOPED_TRACE(c.name);
    auto m = ParseMap(c.text, "m.json");
    // A map that fails to parse ends the whole test, so the cases after it do not run.
    ASSERT_TRUE(m) << m.error().message();
    // Each case gets a new device, so the zeros it expects cannot be disturbed by an earlier case.
    auto dev = modbus::NewServer(0);
    ApplyMap(*m, *dev);
    c.check(*dev, *m);
  }
}

TEST(SimMotion, ValuesOverTime) {
  struct Case {
    const char* name;
    const char* map;
    // Handed straight to the mover as seconds since the start. No clock is read, so the results do
    // not depend on how fast the test runs.
    double t;
    uint16_t reg0, reg1;  // holding 0 and 1 afterwards
  };
  // Some of the numbers: the ramp at 12.5 s is 2.5 s into its second round, a quarter of the way,
  // so 10 + 100 * 0.25 = 35. Ramping from 0 to -100, a quarter gives -25, which is 0xFFE7. The
  // steps last 6 s in all, so 6.5 s is 0.5 s into the first step again. The wrapping counter adds
  // 7000 * 10 = 70000, and 70000 - 65536 = 4464.
  const Case cases[] = {
      {"ramp at its start", R"({"holding": {"0": {"ramp": {"from": 10, "to": 110, "period": 10}}}})", 0, 10, 0},
      {"ramp half way", R"({"holding": {"0": {"ramp": {"from": 10, "to": 110, "period": 10}}}})", 5, 60, 0},
      {"ramp again from the start", R"({"holding": {"0": {"ramp": {"from": 10, "to": 110, "period": 10}}}})", 12.5, 35, 0},
      {"ramp down into negatives", R"({"holding": {"0": {"ramp": {"from": 0, "to": -100, "period": 4}}}})", 1, 0xFFE7, 0},
      {"sine at a quarter", R"({"holding": {"0": {"sine": {"mean": 100, "amplitude": 50, "period": 8}}}})", 2, 150, 0},
      {"sine clamped to a register", R"({"holding": {"0": {"sine": {"mean": 65535, "amplitude": 9, "period": 4}}}})", 1, 65535, 0},
      {"steps, the second", R"({"holding": {"0": {"steps": {"values": [1, 2, 3], "seconds": [1, 2, 3]}}}})", 2.5, 2, 0},
      {"steps, round again", R"({"holding": {"0": {"steps": {"values": [1, 2, 3], "seconds": [1, 2, 3]}}}})", 6.5, 1, 0},
      {"a float ramp, high word first", R"({"holding": {"0": {"float": {"ramp": {"from": 0, "to": 10, "period": 4}}}}})", 1,
       hi(2.5f), lo(2.5f)},
      {"an int32, low word first",
       R"({"holding": {"0": {"int32": {"steps": {"values": [-2], "seconds": 1}}, "order": "low-first"}}})", 0, 0xFFFE, 0xFFFF},
      {"a counter from the map's value", R"({"holding": {"0": [65534, {"count": {"by": 1, "every": 0.5}}]}})", 2, 65534, 4},
      {"a counter that wraps", R"({"holding": {"0": {"count": {"by": 10, "every": 1}}}})", 7000, 4464, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMap(c.map, "m.json");
    ASSERT_TRUE(m) << m.error().message();
    auto dev = modbus::NewServer(0);
    // Plain values go in before the first tick, because a counter adds to whatever its address
    // holds.
    ApplyMap(*m, *dev);
    // None of the cases uses random values, so the seed has no influence on them.
    Mover mover(1);
    AddMotions(*m, *dev, mover);
    mover.TickLocked(0);
    // One jump from 0 to t, with no ticks between. A counter must therefore add all the steps it
    // missed at once: at 2 s with a step every 0.5 s that is 4.
    mover.TickLocked(c.t);
    EXPECT_EQ(dev->Holding[0], c.reg0);
    // For the values of a single register this also shows that the neighbour is left alone.
    EXPECT_EQ(dev->Holding[1], c.reg1);
  }
}

TEST(SimMotion, RandomValuesStayInRangeAndHoldForTheirTime) {
  auto m = ParseMap(R"({"input": {"0": {"random": {"min": 10, "max": 12, "every": 2}}}, "coils": {"0": {"random": {"every": 1}}}})",
                    "m.json");
  ASSERT_TRUE(m) << m.error().message();
  auto dev = modbus::NewServer(0);
  // A fixed seed makes the drawn values the same on every run, so the check below that each value
  // turns up cannot fail by chance.
  Mover mover(7);
  // ApplyMap is not needed here, since the map holds nothing but motions.
  AddMotions(*m, *dev, mover);
  std::set<uint16_t> seen;
  std::set<uint8_t> bits;
  for (int i = 0; i < 200; i++) {
    // The input's period is 2 s, so each pass starts a new one, and 1.9 s later is still inside
    // it. The coil has a period of 1 s and may change between the two ticks, so it is only
    // collected after the second.
    mover.TickLocked(2.0 * i);
    const uint16_t v = dev->Input[0];
    mover.TickLocked(2.0 * i + 1.9);
    EXPECT_EQ(dev->Input[0], v);  // one value for the whole period
    seen.insert(v);
    bits.insert(dev->Coils[0]);
  }
  // Equality checks both directions: nothing outside 10 to 12 was drawn, and both ends as well as
  // the middle came up.
  EXPECT_EQ(seen, (std::set<uint16_t>{10, 11, 12}));
  // The coil's map gives no min or max, so this also covers the default range of a bit.
  EXPECT_EQ(bits, (std::set<uint8_t>{0, 1}));
}

TEST(SimMotion, TheDemo) {
  auto dev = modbus::NewServer(0);
  Mover mover(1);
  for (const Motion& m : DemoMotions()) mover.Add(dev.get(), m);
  // The extra millisecond keeps the times off the step boundaries, where rounding in the division
  // by 0.1 could lose a step. The last tick is at 1.501 s.
  for (int n = 0; n <= 15; n++) mover.TickLocked(n * 0.1 + 0.001);  // the ticks of 1.5 s
  EXPECT_EQ(dev->Holding[0], 15);
  // The coil is 0 for one second and 1 for the next, and 1.501 s falls in the second.
  EXPECT_EQ(dev->Coils[0], 1);
  // The demo's float uses the default order, so register 2 holds the upper half.
  const float v = std::bit_cast<float>(static_cast<uint32_t>(dev->Holding[2]) << 16 | dev->Holding[3]);
  // With a period of 4 pi the angle 2 pi t / period comes down to t * 0.5.
  EXPECT_NEAR(v, 50 + 25 * std::sin(1.501 * 0.5), 1e-3);
  // Holding 1 lies between the counter and the float, so a write of the wrong width or to the
  // wrong address would show here.
  EXPECT_EQ(dev->Holding[1], 0);
  EXPECT_EQ(dev->Discrete[0], 0);
  EXPECT_EQ(dev->Input[0], 0);
}

TEST(SimMap, BadMapsNameTheLineAndTheReason) {
  struct Case {
    const char* text;
    // The whole message, compared exactly, so a change of wording in the parser has to be made
    // here too.
    const char* error;
  };
  const Case cases[] = {
      {"", "m.json:1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{\n  \"holding\": {\"0\": 1,}\n}", "m.json:2: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"[1]", "m.json:1: a map is a JSON object"},
      {"{\n\n  \"holdings\": {}\n}", "m.json:3: unknown member \"holdings\""},
      {"{\"holding\": {\n  \"0\": 1,\n  \"65536\": 2\n}}", "m.json:3: holding \"65536\": an address must be 0..65535"},
      {"{\"holding\": {\n  \"0x10\": 2\n}}", "m.json:2: holding \"0x10\": an address must be 0..65535"},
      {"{\"holding\": {\"65534\": [1,\n 2,\n 3]}}", "m.json:1: holding 65534: 3 registers do not fit below address 65536"},
      {"{\"input\": {\"0\": [1,\n 70000\n]}}", "m.json:2: input 0: a register is a whole number -32768..65535 or a value object, not 70000"},
      {"{\"input\": {\"0\": 1.5}}", "m.json:1: input 0: a register is a whole number -32768..65535 or a value object, not 1.5"},
      {"{\"holding\": {\"0\": []}}", "m.json:1: holding 0: no values"},
      {"{\"coils\": {\"0\": [0,\n2]}}", "m.json:2: coils 0: a bit is 0, 1, true or false, not 2"},
      {"{\"holding\": {\"0\": {\"float\": 1, \"text\": \"x\"}}}", "m.json:1: holding 0: one of float, int32, uint32 or text, not both float and text"},
      {"{\"holding\": {\"0\": {\"order\": \"high-first\"}}}", "m.json:1: holding 0: a value object needs float, int32, uint32 or text"},
      {"{\"holding\": {\"0\": {\"float\": 1, \"order\": \"big\"}}}", "m.json:1: holding 0: order must be \"high-first\" or \"low-first\""},
      {"{\"holding\": {\"0\": {\"float\": 1e39}}}", "m.json:1: holding 0: 1e+39 is too large for a 32-bit float"},
      {"{\"holding\": {\"0\": {\"int32\": 2147483648}}}", "m.json:1: holding 0: an int32 must be a whole number -2147483648..2147483647"},
      {"{\"holding\": {\"0\": {\"text\": \"ABCDE\", \"registers\": 2}}}", "m.json:1: holding 0: the text needs 3 registers, 2 given"},
      {"{\"holding\": {\"0\": {\"float\": 1, \"registers\": 2}}}", "m.json:1: holding 0: registers goes with text only"},
      {"{\"word_order\": \"middle\"}", "m.json:1: word_order must be \"high-first\" or \"low-first\""},
      {"{\"identification\": {\"vendor\": 5}}", "m.json:1: identification vendor must be a text"},
      {"{\"identification\": {\"serial\": \"x\"}}", "m.json:1: unknown member \"serial\" in identification"},
      {"{\"units\": {}}", "m.json:1: units names no unit"},
      {"{\"units\": {\n\"256\": {}}}", "m.json:2: unit \"256\": a unit id must be 0..255"},
      {"{\"units\": {\"1\": {}, \"01\": {}}}", "m.json:1: unit 1 is named twice"},
      {"{\"units\": {\"1\": {\n\"faults\": {}}}}", "m.json:2: unknown member \"faults\" in a unit (units, faults and demo belong at the top)"},
      {"{\"faults\": {\"drop\": 101}}", "m.json:1: drop must be a whole number 0..100"},
      {"{\"faults\": {\"delay\": -1}}", "m.json:1: delay must be a whole number 0..600000"},
      {"{\"faults\": {\"exception\": [\"3:1:2\",\n \"3:1\"]}}", "m.json:2: exception \"3:1\" is not FN:ADDR:CODE"},
      {"{\"faults\": {\"slow\": 1}}", "m.json:1: unknown fault \"slow\" (delay, jitter, drop, exception, close_after, garble)"},
      {"{\"demo\": \"no\"}", "m.json:1: demo must be true or false"},
      {"{\"holding\": {\"0\": {\"ramp\": {\"from\": 0, \"to\": 1}}}}", "m.json:1: holding 0: ramp needs period"},
      {"{\"holding\": {\"0\": {\"ramp\": {\"from\": 0, \"to\": 1, \"period\": 0}}}}",
       "m.json:1: holding 0: ramp period must be above 0 seconds, at most 1000000"},
      {"{\"holding\": {\"0\": {\"sine\": {\"mean\": \"x\", \"amplitude\": 1, \"period\": 1}}}}",
       "m.json:1: holding 0: sine mean must be a number"},
      {"{\"holding\": {\"0\": {\"ramp\": {\"from\": 0, \"to\": 1, \"period\": 1, \"step\": 2}}}}",
       "m.json:1: holding 0: unknown member \"step\" in ramp"},
      {"{\"holding\": {\"0\": {\"ramp\": {}, \"sine\": {}}}}", "m.json:1: holding 0: one moving value, not both ramp and sine"},
      {"{\"input\": {\"0\": {\"random\": {\"min\": 5, \"max\": 1, \"every\": 1}}}}",
       "m.json:1: input 0: random min must not be above max"},
      {"{\"holding\": {\"0\": {\"steps\": {\"values\": [1, 2], \"seconds\": [1]}}}}",
       "m.json:1: holding 0: steps has 2 values and 1 seconds"},
      {"{\"holding\": {\"0\": {\"steps\": {\"values\": []}}}}", "m.json:1: holding 0: steps needs values, a list of at least one"},
      {"{\"coils\": {\"0\": {\"sine\": {\"mean\": 0, \"amplitude\": 1, \"period\": 1}}}}",
       "m.json:1: coils 0: a bit moves by steps or random only"},
      {"{\"coils\": {\"0\": {\"steps\": {\"values\": [0, 2], \"seconds\": 1}}}}",
       "m.json:1: coils 0: steps values must be 0, 1, true or false, not 2"},
      {"{\"holding\": {\"0\": {\"float\": {\"slope\": 1}}}}",
       "m.json:1: holding 0: float takes a number, a list or a moving value (ramp, sine, random, steps, count)"},
      {"{\"missing\": [\"1-2\"]}", "m.json:1: missing must be an object of tables (coils, discrete, holding, input)"},
      {"{\"missing\": {\"registers\": []}}", "m.json:1: unknown table \"registers\" in missing (coils, discrete, holding, input)"},
      {"{\"missing\": {\"holding\": \"1-2\"}}", "m.json:1: missing holding must be a list of addresses or ranges like \"100-199\""},
      {"{\"missing\": {\"holding\": [\n\"200-100\"]}}",
       "m.json:2: missing holding \"200-100\": use an address 0..65535 or a range FIRST-LAST with FIRST <= LAST"},
      {"{\"missing\": {\"input\": [\"5-65536\"]}}",
       "m.json:1: missing input \"5-65536\": use an address 0..65535 or a range FIRST-LAST with FIRST <= LAST"},
      {"{\"missing\": {\"coils\": [-1]}}",
       "m.json:1: missing coils -1: use an address 0..65535 or a range FIRST-LAST with FIRST <= LAST"},
  };
  for (const auto& c : cases) {
    auto m = ParseMap(c.text, "m.json");
    // These cases have no names, so the map text itself identifies the one that failed.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.error) << c.text;
  }
}

TEST(SimMap, ExampleMapLoads) {
  // The source folder comes from a macro, so the test finds the examples whatever the working
  // directory is.
  const std::string path = std::string(CV_SOURCE_DIR) + "/examples/sim/pump-station.json";
  auto m = LoadMap(path);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->units.empty());
  auto tank = LoadMap(std::string(CV_SOURCE_DIR) + "/examples/sim/tank-line.json");
  ASSERT_TRUE(tank) << tank.error().message();
  // These counts are tied to the example file: adding a motion to it or taking one away means
  // changing the number here.
  EXPECT_EQ(tank->common.moving.size(), 7u);
  EXPECT_EQ(tank->common.missing[2].size(), 2u);
  EXPECT_TRUE(tank->faults);
  auto missing = LoadMap("/nonexistent/map.json");
  ASSERT_FALSE(missing);
  // A file that cannot be read is reported without a line number, unlike a fault inside a map.
  EXPECT_EQ(missing.error().message(), "cannot read /nonexistent/map.json: no such file or directory");
}

TEST(SimMap, SavedTablesComeBack) {
  auto dev = modbus::NewServer(0);
  dev->Holding[0] = 1;
  dev->Holding[3] = 7;  // a short gap inside one run
  // The last address, to show that saving and loading reach the end of the table.
  dev->Holding[65535] = 65535;
  dev->Coils[100] = 1;
  dev->Input[5000] = 3;
  dev->Discrete[9] = 1;
  const std::string path = ::testing::TempDir() + "/cvl-sim-saved.json";
  // The tables go through a real file and LoadMap, so what is saved must be a map the parser
  // accepts.
  ASSERT_TRUE(SaveTables(*dev, path));
  auto back = LoadMap(path);
  ASSERT_TRUE(back) << back.error().message();
  auto fresh = modbus::NewServer(0);
  fresh->Holding[1] = 99;  // a value the saved tables do not hold goes back to 0
  ApplySaved(*back, *fresh);
  // Whole tables are compared, so a stray value at any address fails the test, as would the 99 if
  // it were still there.
  EXPECT_EQ(fresh->Holding, dev->Holding);
  EXPECT_EQ(fresh->Coils, dev->Coils);
  EXPECT_EQ(fresh->Input, dev->Input);
  EXPECT_EQ(fresh->Discrete, dev->Discrete);

  // Units are saved each on their own.
  auto units = modbus::NewServer(0);
  units->AddUnit(1).Holding[0] = 11;
  units->AddUnit(5).Coils[2] = 1;
  // The same path again: the second save has to replace the first file's contents.
  ASSERT_TRUE(SaveTables(*units, path));
  auto u = LoadMap(path);
  ASSERT_TRUE(u) << u.error().message();
  auto restored = modbus::NewServer(0);
  // The device starts without units, so ApplySaved has to create them as well as fill them.
  ApplySaved(*u, *restored);
  ASSERT_EQ(restored->Units.size(), 2u);
  EXPECT_EQ(restored->Units[1]->Holding[0], 11);
  EXPECT_EQ(restored->Units[5]->Coils[2], 1);
  // Reached only when no assertion above ended the test, so a failed run can leave the file behind
  // for a look.
  std::filesystem::remove(path);

  // A folder that does not exist: the error says where.
  auto bad = SaveTables(*dev, "/nonexistent/dir/saved.json");
  ASSERT_FALSE(bad);
  // The reason in the system's own words: POSIX's, or Windows'.
  const std::string why = bad.error().message();
  EXPECT_TRUE(why == "cannot save the tables to /nonexistent/dir/saved.json: no such file or directory" ||
              why == "cannot save the tables to /nonexistent/dir/saved.json: path not found")
      << why;
}

}  // namespace
}  // namespace sim
