#include "runtime/buffer/page_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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
