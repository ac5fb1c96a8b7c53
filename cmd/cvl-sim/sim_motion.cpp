/*
 * Turns elapsed seconds into table contents. On a tick each motion added to the Mover goes through
 * ValueAt, and write encodes the result over whatever the address held, so a client's write there
 * lasts until the next tick. Counters take another path: count reads the address back and adds the
 * steps not yet added, a tally kept per motion. The Mover keeps plain pointers to the tables, so
 * those must outlive it, and nothing here takes the lock itself.
 */
#include "cmd/cvl-sim/sim_motion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace sim {

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Any table but Input ends up in Holding, so write and count deal with the two bit tables before
// they come here.
uint16_t* registerAt(modbus::Tables& t, Motion::Table table, size_t addr) {
  return table == Motion::Table::Input ? &t.Input[addr] : &t.Holding[addr];
}

// The 32 bits in two registers, in the motion's word order.
uint32_t read32(modbus::Tables& t, const Motion& m) {
  const uint16_t first = *registerAt(t, m.table, m.addr), second = *registerAt(t, m.table, m.addr + 1u);
  return m.lowFirst ? (static_cast<uint32_t>(second) << 16 | first) : (static_cast<uint32_t>(first) << 16 | second);
}

void write32(modbus::Tables& t, const Motion& m, uint32_t v) {
  const uint16_t hi = static_cast<uint16_t>(v >> 16), lo = static_cast<uint16_t>(v);
  *registerAt(t, m.table, m.addr) = m.lowFirst ? lo : hi;
  *registerAt(t, m.table, m.addr + 1u) = m.lowFirst ? hi : lo;
}

int64_t clampRound(double v, double lo, double hi) {
  // std::clamp passes NaN through and llround has no defined result for it, so it is caught first.
  if (std::isnan(v)) return 0;
  return static_cast<int64_t>(std::llround(std::clamp(v, lo, hi)));
}

void write(modbus::Tables& t, const Motion& m, double v) {
  switch (m.table) {
    case Motion::Table::Coils:
      t.Coils[m.addr] = v >= 0.5 ? 1 : 0;
      return;
    case Motion::Table::Discrete:
      t.Discrete[m.addr] = v >= 0.5 ? 1 : 0;
      return;
    default:
      break;
  }
  switch (m.encoding) {
    // The range covers signed and unsigned readings of a register: -25 is stored as 0xFFE7, and
    // 70000 stops at 65535.
    case Motion::Encoding::Register:
      *registerAt(t, m.table, m.addr) = static_cast<uint16_t>(clampRound(v, -32768, 65535));
      return;
    case Motion::Encoding::Float:
      write32(t, m, std::bit_cast<uint32_t>(static_cast<float>(v)));
      return;
    case Motion::Encoding::Int32:
      write32(t, m, static_cast<uint32_t>(clampRound(v, INT32_MIN, INT32_MAX)));
      return;
    case Motion::Encoding::Uint32:
      write32(t, m, static_cast<uint32_t>(clampRound(v, 0, UINT32_MAX)));
      return;
  }
}

// Adds `steps` times the motion's step to what the address holds, wrapping like a counter.
void count(modbus::Tables& t, const Motion& m, int64_t steps) {
  const double by = m.a * static_cast<double>(steps);
  switch (m.table) {
    case Motion::Table::Coils:
    case Motion::Table::Discrete: {
      uint8_t& bit = m.table == Motion::Table::Coils ? t.Coils[m.addr] : t.Discrete[m.addr];
      // Only the parity counts: 1 plus 3 steps of 1 is 4, which leaves 0.
      bit = static_cast<uint8_t>((bit + static_cast<int64_t>(by)) & 1);
      return;
    }
    default:
      break;
  }
  switch (m.encoding) {
    case Motion::Encoding::Register: {
      uint16_t& r = *registerAt(t, m.table, m.addr);
      r = static_cast<uint16_t>(r + static_cast<int64_t>(by));
      return;
    }
    case Motion::Encoding::Float:
      write32(t, m, std::bit_cast<uint32_t>(std::bit_cast<float>(read32(t, m)) + static_cast<float>(by)));
      return;
    case Motion::Encoding::Int32:
    case Motion::Encoding::Uint32:
      write32(t, m, static_cast<uint32_t>(read32(t, m) + static_cast<uint32_t>(static_cast<int64_t>(by))));
      return;
  }
}

}  // namespace

double ValueAt(const Motion& m, double t, uint64_t seed) {
  switch (m.kind) {
    case Motion::Kind::Ramp: {
      const double phase = std::fmod(t, m.period) / m.period;
      return m.a + (m.b - m.a) * phase;
    }
    case Motion::Kind::Sine:
      return m.a + m.b * std::sin(2 * std::numbers::pi * t / m.period);
    case Motion::Kind::Random: {
      const uint64_t slot = static_cast<uint64_t>(std::floor(t / m.period));
      const double u = static_cast<double>(mix(seed ^ mix(slot)) >> 11) / 9007199254740992.0;  // [0, 1)
      const bool whole = m.encoding != Motion::Encoding::Float;
      // The + 1 makes b reachable: with a 10 and b 12, u * 3 stays below 3, so the floor gives 10,
      // 11 or 12.
      if (whole) return std::floor(m.a + u * (m.b - m.a + 1));
      return m.a + u * (m.b - m.a);
    }
    case Motion::Kind::Steps: {
      double total = 0;
      for (double s : m.seconds) total += s;
      double at = std::fmod(t, total);
      for (size_t i = 0; i < m.values.size(); i++) {
        // With seconds 1, 2, 3 and t 2.5, the first step leaves 1.5, which is below 2, so the
        // second value holds.
        if (at < m.seconds[i]) return m.values[i];
        at -= m.seconds[i];
      }
      // Rounding in the subtractions can leave `at` a hair past the last step.
      return m.values.back();
    }
    case Motion::Kind::Count:
      return std::floor(t / m.period);
  }
  return 0;
}

std::vector<Motion> DemoMotions() {
  Motion blink;
  blink.kind = Motion::Kind::Steps;
  blink.table = Motion::Table::Coils;
  blink.values = {0, 1};
  blink.seconds = {1, 1};
  Motion counter;
  counter.kind = Motion::Kind::Count;
  counter.a = 1;
  counter.period = 0.1;
  Motion swing;
  swing.kind = Motion::Kind::Sine;
  swing.encoding = Motion::Encoding::Float;
  swing.addr = 2;
  swing.a = 50;
  swing.b = 25;
  swing.period = 4 * std::numbers::pi;
  return {blink, counter, swing};
}

Mover::Mover(uint64_t seed) : seed_(seed) {}

void Mover::Add(modbus::Tables* t, const Motion& m) { moving_.push_back({t, m, 0}); }

void Mover::TickLocked(double t) {
  for (size_t i = 0; i < moving_.size(); i++) {
    Moving& mv = moving_[i];
    if (mv.m.kind == Motion::Kind::Count) {
      // A tick may come late: every step that has passed is added, once.
      const int64_t due = static_cast<int64_t>(ValueAt(mv.m, t, 0) + 1e-9);
      if (due > mv.counted) count(*mv.tables, mv.m, due - mv.counted);
      // Taking the larger keeps a smaller t from lowering the tally, which would add the same
      // steps again later.
      mv.counted = std::max(mv.counted, due);
      continue;
    }
    // Mixing in the index gives each random motion its own sequence, so the order of the Add calls
    // decides which one it gets.
    write(*mv.tables, mv.m, ValueAt(mv.m, t, seed_ ^ mix(i)));
  }
}

}  // namespace sim
