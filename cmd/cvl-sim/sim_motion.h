// Values that move by themselves: per address of a table, a ramp, a sine, random values or
// steps, written as a plain register, a 32-bit number or float in two registers, or a bit;
// and a counter that goes up from whatever value the address holds (so that a client's write
// becomes its new base). The built-in demo is a few of these. The simulator's main loop moves
// them ten times a second under the server's lock.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "modbus/device.h"

namespace sim {

struct Motion {
  enum class Kind { Ramp, Sine, Random, Steps, Count };
  enum class Table { Coils, Discrete, Holding, Input };
  enum class Encoding { Register, Float, Int32, Uint32 };  // Register: one 16-bit register (or a bit)

  Kind kind = Kind::Ramp;
  Table table = Table::Holding;
  Encoding encoding = Encoding::Register;
  bool lowFirst = false;  // 32-bit values: the lower 16 bits in the first register
  uint16_t addr = 0;
  // Ramp: from a to b over `period` seconds, then again from a. Sine: mean a, amplitude b,
  // period. Random: a value from a to b, a new one every `period` seconds. Count: up by a
  // every `period` seconds.
  double a = 0, b = 0, period = 1;
  // Steps: each value for its time in seconds, then again from the first.
  std::vector<double> values, seconds;

  bool operator==(const Motion&) const = default;
};

// The motion's value `t` seconds after the start (for Count: how many steps have passed).
// `seed` makes Random repeatable.
double ValueAt(const Motion& m, double t, uint64_t seed);

// The demo: coil 0 blinking once a second, holding register 0 counting up ten times a second,
// and holding registers 2 and 3 a float swinging between 25 and 75 with a period of 4 pi s.
std::vector<Motion> DemoMotions();

// Moves the values of several devices. Any thread, one at a time.
class Mover {
 public:
  explicit Mover(uint64_t seed);
  void Add(modbus::Tables* t, const Motion& m);
  bool empty() const { return moving_.empty(); }
  // Writes every value for `t` seconds after the start. Requires the server's lock.
  void TickLocked(double t);

 private:
  struct Moving {
    modbus::Tables* tables;
    Motion m;
    int64_t counted = 0;  // Count: the steps already added
  };
  const uint64_t seed_;
  std::vector<Moving> moving_;
};

}  // namespace sim
