#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// A two-row column whose values name the frame: (frame, -frame).
std::vector<float> Frame(int frame) {
  return {static_cast<float>(frame), static_cast<float>(-frame)};
}

void Push(xnnFloatRuntimeMatrix& m, int frame) {
  const std::vector<float> c = Frame(frame);
  ASSERT_TRUE(m.PushColumn(c.data(), c.size()));
}

// The frames held, oldest first, read through the ring's own indices.
std::vector<int> Stored(const xnnFloatRuntimeMatrix& m) {
  std::vector<int> frames;
  for (uint64_t i = 0; i < m.RingCount(); ++i) {
    const uint64_t col = (static_cast<uint64_t>(m.RingStart()) + i) % m.Cols();
    frames.push_back(static_cast<int>(m.At(0, col)));
    EXPECT_EQ(m.At(1, col), -m.At(0, col));
  }
  return frames;
}

TEST(ColumnRing, PushFillsFromColumnZeroAndRefusesWhenFullOrWrongLength) {
  xnnFloatRuntimeMatrix m(2, 3);
  Push(m, 1);
  EXPECT_EQ(m.RingStart(), 0);
  EXPECT_EQ(m.RingWrite(), 1);
  EXPECT_EQ(m.RingCount(), 1u);
  const float wrong[3] = {9, 9, 9};
  EXPECT_FALSE(m.PushColumn(wrong, 3));
  EXPECT_EQ(m.RingCount(), 1u);
  EXPECT_EQ(m.RingWrite(), 1);
  Push(m, 2);
  Push(m, 3);
  const std::vector<float> c = Frame(4);
  EXPECT_FALSE(m.PushColumn(c.data(), c.size()));
  EXPECT_EQ(Stored(m), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(m.RingWrite(), 0);
}

TEST(ColumnRing, PopDropsTheOldestAndLeavesWriteInPlace) {
  xnnFloatRuntimeMatrix m(2, 3);
  m.PopColumn();
  EXPECT_EQ(m.RingCount(), 0u);
  EXPECT_EQ(m.RingStart(), -1);
  Push(m, 1);
  Push(m, 2);
  m.PopColumn();
  EXPECT_EQ(m.RingStart(), 1);
  EXPECT_EQ(m.RingWrite(), 2);
  EXPECT_EQ(Stored(m), (std::vector<int>{2}));
  Push(m, 3);
  Push(m, 4);  // wraps to column 0
  EXPECT_EQ(Stored(m), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(m.At(0, 0), 4.0f);
}

TEST(ColumnRing, ZeroColumnsIsAlwaysFull) {
  xnnFloatRuntimeMatrix m(2, 0);
  const std::vector<float> c = Frame(1);
  EXPECT_FALSE(m.PushColumn(c.data(), 2));
}

// Builds a ring of `cols` columns holding `frames` after `pops` pops.
xnnFloatRuntimeMatrix Ring(uint64_t cols, int first, int pushes, int pops) {
  xnnFloatRuntimeMatrix m(2, cols);
  int frame = first;
  for (int i = 0; i < pushes; ++i) {
    if (i >= static_cast<int>(cols)) m.PopColumn();
    Push(m, frame++);
  }
  for (int i = 0; i < pops; ++i) m.PopColumn();
  return m;
}

TEST(ColumnRing, ReserveUnwrapsTheWrappedPart) {
  struct Case {
    const char* name;
    uint64_t cols;
    int pushes, pops;         // how the ring was filled
    int64_t start, write;     // before Reserve
    uint64_t reserve, grown;  // asked for, and what the ring then has
    int64_t new_write;
  };
  const Case cases[] = {
      // Frames in columns 3 and 0: column 0 moves to column 4.
      {"wrapped pair", 4, 5, 2, 3, 1, 6, 6, 5},
      // Full with start = write = 2: columns 0 and 1 move to 4 and 5; the
      // wrapped part is larger than the two asked for.
      {"full, wrapped", 4, 6, 0, 2, 2, 5, 6, 0},
      // Not wrapped: columns keep their indices.
      {"plain", 4, 3, 1, 1, 3, 6, 6, 3},
      // Full from column 0: write wraps to 0, nothing to copy.
      {"full from zero", 3, 3, 0, 0, 0, 5, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xnnFloatRuntimeMatrix m = Ring(c.cols, 1, c.pushes, c.pops);
    ASSERT_EQ(m.RingStart(), c.start);
    ASSERT_EQ(m.RingWrite(), c.write);
    const std::vector<int> before = Stored(m);
    m.Reserve(2, c.reserve);
    EXPECT_EQ(m.Cols(), c.grown);
    EXPECT_EQ(m.RingStart(), c.start);
    EXPECT_EQ(m.RingWrite(), c.new_write);
    EXPECT_EQ(Stored(m), before);
    // The stored frames are now consecutive columns from the start.
    for (uint64_t i = 0; i < m.RingCount(); ++i) {
      EXPECT_EQ(static_cast<uint64_t>(m.RingStart()) + i < m.Cols(), true);
    }
    // And the ring goes on working after the move.
    if (m.RingCount() < m.Cols()) {
      Push(m, 100);
      std::vector<int> after = before;
      after.push_back(100);
      EXPECT_EQ(Stored(m), after);
    }
  }
}

TEST(ColumnRing, ReserveNeverShrinksAHoldingRingButResizesAnEmptyOne) {
  xnnFloatRuntimeMatrix m = Ring(4, 1, 2, 0);
  m.Reserve(2, 2);
  EXPECT_EQ(m.Cols(), 4u);
  EXPECT_EQ(Stored(m), (std::vector<int>{1, 2}));
  xnnFloatRuntimeMatrix e(2, 4);
  e.Reserve(3, 2);
  EXPECT_EQ(e.Rows(), 3u);
  EXPECT_EQ(e.Cols(), 2u);
}

TEST(ColumnRing, ReserveWithOtherRowsOnAHoldingRingLogs) {
  redezur::testing::LogCapture log;
  xnnFloatRuntimeMatrix m = Ring(4, 1, 2, 0);
  m.Reserve(3, 4);
  EXPECT_TRUE(log.Contains("#rows are mismatch, 3 vs. 2")) << log.Text();
  EXPECT_TRUE(log.Contains("Reserve common/engine_core/am/xnn_runtime")) << log.Text();
}

TEST(ColumnRing, CopyRingColumnsGivesTheOldestFirstAndLeavesTheRing) {
  xnnFloatRuntimeMatrix m = Ring(4, 1, 5, 1);  // frames 3, 4, 5 in columns 2, 3, 0
  xnnRuntimeColumnMatrix<float> out(7, 7);
  EXPECT_EQ(m.CopyRingColumns(10, out), 3u);
  ASSERT_EQ(out.Rows(), 2u);
  ASSERT_EQ(out.Cols(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out.At(0, i), static_cast<float>(3 + i));
    EXPECT_EQ(out.At(1, i), -static_cast<float>(3 + i));
  }
  EXPECT_EQ(m.CopyRingColumns(2, out), 2u);
  EXPECT_EQ(out.Cols(), 2u);
  EXPECT_EQ(out.At(0, 1), 4.0f);
  EXPECT_EQ(Stored(m), (std::vector<int>{3, 4, 5}));
}

TEST(ColumnRing, ARingLeftPastTheColumnsIsEmptiedNotWrittenOutOfBounds) {
  xnnFloatRuntimeMatrix m = Ring(4, 1, 4, 1);  // start 1, write 0, count 3
  m.Resize(2, 2);
  xnnRuntimeColumnMatrix<float> out;
  EXPECT_EQ(m.CopyRingColumns(5, out), 0u);
  Push(m, 7);
  EXPECT_EQ(m.RingStart(), 0);
  EXPECT_EQ(m.RingWrite(), 1);
  EXPECT_EQ(Stored(m), (std::vector<int>{7}));
  xnnFloatRuntimeMatrix r = Ring(5, 1, 5, 0);  // full, write 0
  r.Resize(2, 3);                              // count 5 > 3 columns
  r.Reserve(2, 4);
  EXPECT_EQ(r.RingCount(), 0u);
  EXPECT_EQ(r.Cols(), 4u);
}

TEST(ColumnRing, ResetRingKeepsStorageAndDimensions) {
  xnnFloatRuntimeMatrix m = Ring(3, 1, 2, 0);
  const float* data = m.Data();
  m.ResetRing();
  EXPECT_EQ(m.RingStart(), -1);
  EXPECT_EQ(m.RingWrite(), -1);
  EXPECT_EQ(m.RingCount(), 0u);
  EXPECT_EQ(m.Data(), data);
  EXPECT_EQ(m.Cols(), 3u);
  Push(m, 9);
  EXPECT_EQ(m.RingStart(), 0);
}

}  // namespace
}  // namespace deradudo
