// The read planner: which blocks cover a set of due ranges, and what a refused block teaches.
#include "server/watch/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::watch {
namespace {

// A plan written as text, "fn:addr+count[wants]" per block, for readable expectations.
std::string show(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    if (!out.empty()) out += ' ';
    out += std::to_string(b.read.fn) + ":" + std::to_string(b.read.addr) + "+" + std::to_string(b.read.count) + "[";
    for (size_t i = 0; i < b.wants.size(); i++) out += (i ? "," : "") + std::to_string(b.wants[i]);
    out += "]";
  }
  return out;
}

TEST(Planner, MergesWhatLiesClose) {
  struct Case {
    const char* name;
    std::vector<Range> due;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing due", {}, ""},
      {"one range", {{3, 10, 2}}, "3:10+2[0]"},
      {"overlapping ranges", {{3, 10, 5}, {3, 12, 5}}, "3:10+7[0,1]"},
      {"the same range twice (two pages)", {{3, 10, 2}, {3, 10, 2}}, "3:10+2[0,1]"},
      {"within the gap of 16 registers", {{3, 0, 2}, {3, 18, 2}}, "3:0+20[0,1]"},
      {"just past the gap", {{3, 0, 2}, {3, 19, 2}}, "3:0+2[0] 3:19+2[1]"},
      {"order given does not matter", {{3, 30, 1}, {3, 0, 1}, {3, 15, 1}}, "3:0+31[1,2,0]"},
      {"the limit of 125 registers", {{3, 0, 100}, {3, 100, 25}, {3, 125, 1}}, "3:0+125[0,1] 3:125+1[2]"},
      {"a range inside another", {{4, 0, 50}, {4, 10, 5}}, "4:0+50[0,1]"},
      {"functions never mix", {{3, 0, 1}, {4, 0, 1}, {1, 0, 1}}, "1:0+1[2] 3:0+1[0] 4:0+1[1]"},
      {"bits merge within 64", {{1, 0, 8}, {1, 72, 8}, {1, 200, 1}}, "1:0+80[0,1] 1:200+1[2]"},
      {"the limit of 2000 bits", {{2, 0, 1990}, {2, 1995, 10}}, "2:0+1990[0] 2:1995+10[1]"},
      {"the top of the address space", {{3, 65530, 6}, {3, 65535, 1}}, "3:65530+6[0,1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(Plan(c.due, Memory{}, Gaps{})), c.want) << c.name;
  }
}

TEST(Planner, TheGapIsASetting) {
  const std::vector<Range> due = {{3, 0, 2}, {3, 5, 2}};
  EXPECT_EQ(show(Plan(due, Memory{}, Gaps{0, 0})), "3:0+2[0] 3:5+2[1]");
  EXPECT_EQ(show(Plan(due, Memory{}, Gaps{3, 0})), "3:0+7[0,1]");
  // Adjacent ranges add no unasked address: they merge even without a gap.
  const std::vector<Range> adjacent = {{3, 0, 2}, {3, 2, 2}};
  EXPECT_EQ(show(Plan(adjacent, Memory{}, Gaps{0, 0})), "3:0+4[0,1]");
}

// A device with a hole between two watched ranges: the merged read is refused, the split reads
// show which range is fine, and the ranges stay apart from then on.
TEST(Planner, AHoleBetweenRangesKeepsThemApart) {
  const std::vector<Range> due = {{3, 0, 4}, {3, 10, 4}, {3, 10, 4}};
  Memory mem;
  auto first = Plan(due, mem, Gaps{});
  ASSERT_EQ(show(first), "3:0+14[0,1,2]");
  auto parts = Split(first[0], due);
  ASSERT_EQ(show(parts), "3:0+4[0] 3:10+4[1,2]");
  Learn(mem, first[0], parts, {true, true});
  EXPECT_EQ(mem.avoid, (std::set<Memory::Span>{{3, 4, 10}}));
  EXPECT_TRUE(mem.alone.empty());
  EXPECT_EQ(show(Plan(due, mem, Gaps{})), "3:0+4[0] 3:10+4[1,2]");
  // Ranges that do not reach over the hole still merge.
  const std::vector<Range> more = {{3, 0, 4}, {3, 10, 4}, {3, 16, 2}};
  EXPECT_EQ(show(Plan(more, mem, Gaps{})), "3:0+4[0] 3:10+8[1,2]");
  // Another function is not affected.
  const std::vector<Range> inputs = {{4, 0, 4}, {4, 10, 4}};
  EXPECT_EQ(show(Plan(inputs, mem, Gaps{})), "4:0+14[0,1]");
}

// A range that itself covers the hole: refused alone too, it is read alone from then on (and
// only it fails); the addresses beside the good range are avoided.
TEST(Planner, ARangeRefusedAloneIsReadAlone) {
  const std::vector<Range> due = {{3, 0, 10}, {3, 5, 10}, {3, 20, 2}};
  Memory mem;
  auto first = Plan(due, mem, Gaps{});
  ASSERT_EQ(show(first), "3:0+22[0,1,2]");
  auto parts = Split(first[0], due);
  ASSERT_EQ(show(parts), "3:0+10[0] 3:5+10[1] 3:20+2[2]");
  Learn(mem, first[0], parts, {true, false, true});
  EXPECT_EQ(mem.alone, (std::set<Range>{{3, 5, 10}}));
  EXPECT_EQ(mem.avoid, (std::set<Memory::Span>{{3, 10, 20}}));
  EXPECT_EQ(show(Plan(due, mem, Gaps{})), "3:0+10[0] 3:5+10[1] 3:20+2[2]");
  Recovered(mem, Range{3, 5, 10});
  EXPECT_TRUE(mem.alone.empty());
}

TEST(Planner, ABlockOfOneRangeIsNotSplit) {
  const std::vector<Range> due = {{3, 7, 3}, {3, 7, 3}};
  auto plan = Plan(due, Memory{}, Gaps{});
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(Split(plan[0], due).size(), 1u);
}

TEST(Planner, MemoryIsBounded) {
  Memory mem;
  for (uint32_t i = 0; i < Memory::kMaxEntries + 10; i++) {
    const uint16_t a = static_cast<uint16_t>(i * 3);
    const std::vector<Range> due = {{3, a, 1}, {3, static_cast<uint16_t>(a + 2), 1}};
    Block failed{{3, a, 3}, {0, 1}};
    Learn(mem, failed, Split(failed, due), {true, false});
  }
  EXPECT_EQ(mem.avoid.size(), Memory::kMaxEntries);
  EXPECT_EQ(mem.alone.size(), Memory::kMaxEntries);
}

}  // namespace
}  // namespace server::watch
