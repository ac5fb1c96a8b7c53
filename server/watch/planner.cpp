// The read planner: merging due ranges into blocks, and learning from refused blocks.

#include "server/watch/planner.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace server::watch {

uint16_t MaxCount(uint8_t fn) { return fn == 1 || fn == 2 ? 2000 : 125; }

namespace {

bool isBits(uint8_t fn) { return fn == 1 || fn == 2; }

// Whether [first, end) of this function holds an address to avoid.
bool touchesAvoided(const Memory& mem, uint8_t fn, uint32_t first, uint32_t end) {
  if (first >= end) return false;
  for (const Memory::Span& s : mem.avoid) {
    if (s.fn == fn && s.first < end && first < s.end) return true;
  }
  return false;
}

}  // namespace

std::vector<Block> Plan(std::span<const Range> due, const Memory& mem, const Gaps& gaps) {
  std::vector<size_t> order(due.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Range& x = due[a];
    const Range& y = due[b];
    return std::tuple(x.fn, x.addr, x.end()) < std::tuple(y.fn, y.addr, y.end());
  });

  std::vector<Block> out;
  std::map<Range, size_t> aloneBlocks;  // a range read by itself -> its block in `out`
  constexpr size_t kNone = ~size_t{0};
  size_t open = kNone;  // the block in `out` that ranges may still join
  for (size_t i : order) {
    const Range& r = due[i];
    if (mem.alone.contains(r)) {
      auto [it, fresh] = aloneBlocks.try_emplace(r, out.size());
      if (fresh) out.push_back(Block{r, {}});
      out[it->second].wants.push_back(i);
      continue;
    }
    if (open != kNone && out[open].read.fn == r.fn) {
      Block& b = out[open];
      const uint32_t first = b.read.addr;
      const uint32_t end = b.read.end();
      const uint32_t gap = isBits(r.fn) ? gaps.bits : gaps.regs;
      const uint32_t newEnd = std::max(end, r.end());
      const bool near = r.addr <= end + gap;
      const bool fits = newEnd - first <= MaxCount(r.fn);
      if (near && fits && !touchesAvoided(mem, r.fn, end, r.addr)) {
        b.read.count = static_cast<uint16_t>(newEnd - first);
        b.wants.push_back(i);
        continue;
      }
    }
    out.push_back(Block{r, {i}});
    open = out.size() - 1;
  }
  std::stable_sort(out.begin(), out.end(), [](const Block& a, const Block& b) {
    return std::tuple(a.read.fn, a.read.addr) < std::tuple(b.read.fn, b.read.addr);
  });
  return out;
}

std::vector<Block> Split(const Block& failed, std::span<const Range> due) {
  std::map<Range, std::vector<size_t>> parts;
  for (size_t i : failed.wants) parts[due[i]].push_back(i);
  std::vector<Block> out;
  out.reserve(parts.size());
  for (auto& [r, wants] : parts) out.push_back(Block{r, std::move(wants)});
  return out;
}

void Learn(Memory& mem, const Block& failed, std::span<const Block> parts, const std::vector<bool>& ok) {
  const uint8_t fn = failed.read.fn;
  // Walk the failed block's addresses and keep those no successful part covers.
  std::vector<std::pair<uint32_t, uint32_t>> good;
  for (size_t i = 0; i < parts.size() && i < ok.size(); i++) {
    if (ok[i]) {
      good.emplace_back(parts[i].read.addr, parts[i].read.end());
    } else if (mem.alone.size() < Memory::kMaxEntries) {
      mem.alone.insert(parts[i].read);
    }
  }
  std::sort(good.begin(), good.end());
  uint32_t at = failed.read.addr;
  const uint32_t end = failed.read.end();
  auto avoid = [&](uint32_t first, uint32_t last) {
    if (first < last && mem.avoid.size() < Memory::kMaxEntries) mem.avoid.insert(Memory::Span{fn, first, last});
  };
  for (const auto& [first, last] : good) {
    if (first > at) avoid(at, std::min(first, end));
    at = std::max(at, last);
  }
  avoid(at, end);
}

void Recovered(Memory& mem, const Range& r) { mem.alone.erase(r); }

}  // namespace server::watch
