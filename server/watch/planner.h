// The read planner of watched values: given the ranges of one device that are due now, the
// fewest block reads of the same function that cover them, and what the device has taught us
// about its map (where a merged read was refused) so that such blocks are split from then on.
// Pure functions and plain records: no clock, no I/O, no threads; any thread may call them on
// its own data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <tuple>
#include <vector>

namespace server::watch {

// One range to read: a read function (1..4), its first address and count.
struct Range {
  uint8_t fn = 0;
  uint16_t addr = 0;
  uint16_t count = 0;
  uint32_t end() const { return uint32_t{addr} + count; }  // one past the last address
  auto operator<=>(const Range&) const = default;
};

// One read that serves several ranges: `wants` are indexes into the ranges planned.
struct Block {
  Range read;
  std::vector<size_t> wants;
  bool operator==(const Block&) const = default;
};

// How far apart ranges may lie and still be read together (addresses nobody asked for are read
// and thrown away), for registers and for bits.
struct Gaps {
  uint16_t regs = 16;
  uint16_t bits = 64;
};

// The most one read may carry: 125 registers (fn 3, 4) or 2000 bits (fn 1, 2).
uint16_t MaxCount(uint8_t fn);

// What one device has shown of its map: addresses a merged read may not span unasked (a
// refused block's addresses that no range read alone successfully covers), and ranges that
// were refused even alone, which are read by themselves.
struct Memory {
  struct Span {
    uint8_t fn = 0;
    uint32_t first = 0, end = 0;  // [first, end)
    auto operator<=>(const Span&) const = default;
  };
  std::set<Span> avoid;
  std::set<Range> alone;
  // Bounds what a device that refuses everything can make us remember.
  static constexpr size_t kMaxEntries = 1024;
};

// The fewest blocks that cover `due` under the gap rule, the function's limit and `mem`:
// ranges of one function, sorted by address, join the block before them when they overlap it
// or start within the gap after it, the block stays within the limit, and the addresses
// between them hold nothing to avoid. Blocks come in function, then address order; each
// range is in exactly one block (ranges in `mem.alone` in one of their own, shared only with
// equal ranges).
std::vector<Block> Plan(std::span<const Range> due, const Memory& mem, const Gaps& gaps);

// The reads to make after `failed` was refused with an exception: one block per distinct range
// of it (equal ranges share one). A block of one distinct range is not split: its ranges fail.
std::vector<Block> Split(const Block& failed, std::span<const Range> due);

// Remembers what the split reads of a refused block showed: `ok[i]` says whether `parts[i]`
// (from Split) was read without an exception. The failed block's addresses not covered by a
// part that succeeded are avoided from now on; the parts that failed are read alone. A part
// that succeeds later leaves `alone` again through Recovered.
void Learn(Memory& mem, const Block& failed, std::span<const Block> parts, const std::vector<bool>& ok);

// A range read alone has succeeded: it may be merged again.
void Recovered(Memory& mem, const Range& r);

}  // namespace server::watch
