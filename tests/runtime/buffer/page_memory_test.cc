#include "runtime/buffer/page_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace redezur {
namespace {

bool AllZero(const PageMemory& m) {
  return std::all_of(m.data(), m.data() + m.size(), [](char c) { return c == 0; });
}

// Sizes around a page's edges: every byte is usable and zeroed, and Zero()
// clears what was written (the pages given back read as zeros again).
TEST(PageMemoryTest, EverySizeComesZeroedAndZeroClearsWhatWasWritten) {
  for (size_t bytes : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3} << 20}) {
    SCOPED_TRACE(bytes);
    PageMemory m;
    ASSERT_TRUE(m.Allocate(bytes));
    ASSERT_NE(m.data(), nullptr);
    EXPECT_EQ(m.size(), bytes);
    EXPECT_TRUE(AllZero(m));
    std::memset(m.data(), 0x5a, bytes);
    m.Zero();
    EXPECT_TRUE(AllZero(m));
  }
}

// How many of the memory's pages are resident now.
size_t ResidentPages(const PageMemory& m) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((m.size() + page - 1) / page);
  if (mincore(m.data(), m.size(), in.data()) != 0) return static_cast<size_t>(-1);
  return static_cast<size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// Zero(bytes, keep) clears the first bytes only and keeps every byte after
// them; of the cleared, the pages within `keep` stay resident, the whole
// pages past them go back (a part page stays resident).
TEST(PageMemoryTest, ZeroingAPrefixClearsItKeepsTheRestAndGivesBackItsWholePages) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    size_t size;
    size_t bytes;
    size_t keep;
    size_t resident_after;  // of the pages, all written before
  };
  const Case cases[] = {
      {4 * page, 0, 0, 4},                        // nothing to clear: no page goes
      {4 * page, 1, 0, 4},                        // in the first page: cleared in place
      {4 * page, page, 0, 3},                     // exactly one page
      {4 * page, page + 7, 0, 3},                 // one page and a part of the next
      {4 * page, 3 * page - 1, 0, 2},             // two pages and a part
      {4 * page + 2, 4 * page, 0, 1},             // all but the last page's two bytes
      {4 * page + 2, 4 * page + 2, 0, 0},         // all of it: every page goes
      {4 * page + 2, 100 * page, 0, 0},           // more than held is all of it
      {4 * page, 3 * page, 1, 2},                 // a kept byte keeps its whole page
      {4 * page, 3 * page, page, 2},              // one kept page, two go
      {4 * page, 3 * page, page + 1, 3},          // two kept pages, one goes
      {4 * page, 3 * page, 3 * page, 4},          // all cleared bytes kept
      {4 * page + 2, 4 * page + 2, page, 1},      // all of it but the kept page
      {4 * page + 2, 4 * page + 2, 9 * page, 5},  // keeping more than held keeps all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " bytes " << c.bytes);
    PageMemory m;
    ASSERT_TRUE(m.Allocate(c.size));
    std::memset(m.data(), 0x5a, c.size);
    ASSERT_EQ(ResidentPages(m), (c.size + page - 1) / page);
    m.Zero(c.bytes, c.keep);
    const size_t cleared = std::min(c.bytes, c.size);
    EXPECT_EQ(ResidentPages(m), c.resident_after);
    EXPECT_TRUE(std::all_of(m.data(), m.data() + cleared, [](char b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(m.data() + cleared, m.data() + c.size, [](char b) { return b == 0x5a; }));
  }
}

TEST(PageMemoryTest, ReallocatingReplacesAndFreeEmpties) {
  PageMemory m;
  ASSERT_TRUE(m.Allocate(100));
  std::memset(m.data(), 1, 100);
  ASSERT_TRUE(m.Allocate(200));
  EXPECT_EQ(m.size(), 200u);
  EXPECT_TRUE(AllZero(m)) << "a new allocation starts zeroed";
  ASSERT_TRUE(m.Allocate(0));
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.size(), 0u);
  ASSERT_TRUE(m.Allocate(10));
  m.Free();
  EXPECT_EQ(m.data(), nullptr);
  m.Zero();  // nothing held: nothing to do
  EXPECT_FALSE(m.Allocate(static_cast<size_t>(-1))) << "no size past the address space";
  EXPECT_EQ(m.data(), nullptr);
}

}  // namespace
}  // namespace redezur
