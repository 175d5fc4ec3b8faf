/*
 * Checks how the float, int16 and uint8 runtime matrices manage storage: how a shape turns into
 * stride and byte capacity, when storage is kept or grown, and what a copy takes along. The layout
 * cases run through one template for the three element types. The other tests resize or copy small
 * matrices and compare data pointers and capacities, so they notice a needless reallocation or
 * shared storage as well as wrong values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "testing/base/log_capture.h"

namespace deradudo {
namespace {

// Stride counts elements and capacity counts bytes. For 5 x 3 floats a column of 20 bytes rounds
// up to 32, which gives stride 8 and capacity 3 * 32 = 96.
struct LayoutCase {
  int element_size;
  uint64_t rows;
  uint64_t cols;
  uint64_t stride;
  uint64_t capacity;
};

template <typename M>
void CheckLayout(const LayoutCase& c) {
  M m;
  m.Resize(c.rows, c.cols);
  // A matrix with no elements has no dimensions either.
  const bool empty = c.rows == 0 || c.cols == 0;
  EXPECT_EQ(m.Rows(), empty ? 0 : c.rows);
  EXPECT_EQ(m.Cols(), empty ? 0 : c.cols);
  EXPECT_EQ(m.Stride(), c.stride);
  EXPECT_EQ(m.Capacity(), c.capacity);
  for (uint64_t k = 0; k < m.Cols(); ++k) {
    // A single-row matrix has stride 1, so its columns sit one element apart and cannot all start
    // on a 16-byte boundary.
    if (c.rows > 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(m.Col(k)) % 16, 0u) << "column " << k;
    }
  }
  // Freshly allocated storage, padding included, is zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(m.Data());
  // Capacity is in bytes, hence the walk over the data as bytes; it includes the padding that At
  // never reaches.
  for (uint64_t i = 0; i < m.Capacity(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(RuntimeMatrixLayout, StrideRoundsColumnsToSixteenBytes) {
  // The fields are element size, rows, columns, stride, capacity. Nine int16 rows take 18 bytes,
  // rounded to 32, so the stride is 16. A single row keeps stride 1 but still reserves 16 bytes
  // per column: 10 float columns give 160.
  const LayoutCase cases[] = {
      {4, 5, 3, 8, 96}, {4, 1, 10, 1, 160}, {4, 4, 2, 4, 32},  {4, 0, 7, 0, 0},  {2, 5, 3, 8, 48},
      {2, 1, 3, 1, 48}, {2, 9, 1, 16, 32},  {1, 5, 2, 16, 32}, {1, 1, 4, 1, 64}, {1, 17, 1, 32, 32},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "size " << c.element_size << " " << c.rows << "x" << c.cols);
    // The element size selects the matrix type; exactly one of the three applies to each case.
    if (c.element_size == 4) CheckLayout<xnnFloatRuntimeMatrix>(c);
    if (c.element_size == 2) CheckLayout<xnnFloat16RuntimeMatrix>(c);
    if (c.element_size == 1) CheckLayout<xnnFloat8RuntimeMatrix>(c);
  }
}

TEST(RuntimeMatrixLayout, OneRowIsAContiguousRowVector) {
  xnnFloatRuntimeMatrix m(1, 10);
  for (uint64_t k = 0; k < 10; ++k) m.At(0, k) = static_cast<float>(k);
  for (uint64_t k = 0; k < 10; ++k) EXPECT_EQ(m.Data()[k], static_cast<float>(k));
}

TEST(RuntimeMatrixStorage, EmptyingKeepsStorageAndRegrowingAllocatesNothing) {
  xnnFloatRuntimeMatrix m(5, 3);
  const float* data = m.Data();
  // One zero dimension clears rows, columns and stride together, while the 96 bytes stay reserved
  // for the next shape.
  m.Resize(5, 0);
  EXPECT_EQ(m.Rows(), 0u);
  EXPECT_EQ(m.Cols(), 0u);
  EXPECT_EQ(m.Stride(), 0u);
  EXPECT_EQ(m.Capacity(), 96u);
  m.Resize(5, 3);
  EXPECT_EQ(m.Data(), data);
  EXPECT_EQ(m.Capacity(), 96u);
  // Smaller shapes fit the same storage too.
  m.Resize(2, 4);
  EXPECT_EQ(m.Data(), data);
  // No column with the rows kept, for the feature readers; it grows back
  // in the same storage.
  m.ResizeToNoColumns(5);
  EXPECT_EQ(m.Rows(), 5u);
  EXPECT_EQ(m.Cols(), 0u);
  EXPECT_EQ(m.Capacity(), 96u);
  m.Resize(5, 3);
  EXPECT_EQ(m.Stride(), 8u);
  EXPECT_EQ(m.Data(), data);
}

TEST(RuntimeMatrixStorage, GrowingKeepsOldBytesAtTheirPositions) {
  xnnFloatRuntimeMatrix m(4, 2);
  // Four floats fill 16 bytes exactly, so there is no padding and the first 8 floats of the
  // storage are the whole matrix.
  for (uint64_t i = 0; i < 8; ++i) m.Data()[i] = static_cast<float>(i + 1);
  m.Resize(4, 5);
  // Five columns of 16 bytes are 80. The row count, and with it the stride, is unchanged, so the
  // old elements keep their row and column too; floats 8 to 19 are new and zero.
  EXPECT_EQ(m.Capacity(), 80u);
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(m.Data()[i], static_cast<float>(i + 1));
  for (uint64_t i = 8; i < 20; ++i) EXPECT_EQ(m.Data()[i], 0.0f);
}

TEST(RuntimeMatrixStorage, ImpossibleSizeThrowsAndKeepsTheMatrix) {
  xnnFloatRuntimeMatrix m(3, 2);
  m.At(2, 1) = 7.0f;
  // The element count is 2^80, which would wrap to 0 in 64 bits, so the size must be rejected
  // before a product is trusted. The checks after it require the old shape and values to survive
  // the exception.
  EXPECT_THROW(m.Resize(uint64_t{1} << 40, uint64_t{1} << 40), std::bad_alloc);
  EXPECT_EQ(m.Rows(), 3u);
  EXPECT_EQ(m.Cols(), 2u);
  EXPECT_EQ(m.At(2, 1), 7.0f);
}

TEST(RuntimeMatrixStorage, ContiguousBaseResizeHasNoPadding) {
  xnnRuntimeMatrixBase<int16_t> m;
  m.Resize(3, 5);
  // 3 * 5 elements of 2 bytes are 30; columns rounded to 16 bytes would need 80.
  EXPECT_EQ(m.Capacity(), 30u);
  m.Resize(0, 5);
  EXPECT_EQ(m.Rows(), 0u);
  EXPECT_EQ(m.Cols(), 0u);
  EXPECT_EQ(m.Capacity(), 30u);
}

TEST(RuntimeMatrixCopy, CopiesElementsOnlyAndNeverSharesStorage) {
  xnnFloatRuntimeMatrix a(3, 2);
  for (uint64_t k = 0; k < 2; ++k) {
    for (uint64_t r = 0; r < 3; ++r) a.At(r, k) = static_cast<float>(10 * k + r);
  }
  const float col[3] = {1, 2, 3};
  xnnFloatRuntimeMatrix ring(3, 2);
  ring.PushColumn(col, 3);
  // The source ring holds one column, but the copy starts with an unused ring: fill count and
  // positions are not carried over.
  xnnFloatRuntimeMatrix b(ring);
  EXPECT_EQ(b.RingCount(), 0u);
  EXPECT_EQ(b.RingStart(), -1);
  b = a;
  EXPECT_NE(b.Data(), a.Data());
  for (uint64_t k = 0; k < 2; ++k) {
    for (uint64_t r = 0; r < 3; ++r) EXPECT_EQ(b.At(r, k), a.At(r, k));
  }
}

TEST(RuntimeMatrixCopy, QuantisedCopiesCarryScalesAndShareColumnSums) {
  xnnFloat16RuntimeMatrix h(2, 2);
  h.SetScale(0.25f);
  h.SetMaxAbs(8.0f);
  h.At(1, 1) = -5;
  xnnFloat16RuntimeMatrix h2(h);
  EXPECT_EQ(h2.Scale(), 0.25f);
  EXPECT_EQ(h2.MaxAbs(), 8.0f);
  EXPECT_EQ(h2.At(1, 1), -5);

  xnnFloat8RuntimeMatrix b(2, 3);
  b.At(0, 1) = 200;
  b.At(1, 1) = 100;
  b.SetMin(-1.0f);
  b.SetScale(0.5f);
  // Column 1 sums to 200 + 100 = 300, more than a uint8 can hold, so the sums need a wider type
  // than the elements.
  b.ComputeColSums();
  xnnFloat8RuntimeMatrix b2(b);
  // Compares the pointers, not the sums: both matrices refer to the same array until one of them
  // recomputes.
  EXPECT_EQ(b2.ColSums(), b.ColSums());
  EXPECT_EQ(b2.ColSums()[1], 300);
  EXPECT_EQ(b2.Min(), -1.0f);
  EXPECT_EQ(b2.Scale(), 0.5f);
  // Refilling the source gives it a fresh array; the copy keeps the old one.
  b.At(0, 1) = 0;
  b.ComputeColSums();
  EXPECT_NE(b2.ColSums(), b.ColSums());
  EXPECT_EQ(b2.ColSums()[1], 300);
  EXPECT_EQ(b.ColSums()[1], 100);
}

TEST(RuntimeMatrixDefaults, NewMatricesStartEmptyWithInitialQuantisation) {
  xnnFloatRuntimeMatrix f;
  EXPECT_EQ(f.Rows(), 0u);
  EXPECT_EQ(f.Data(), nullptr);
  EXPECT_EQ(f.RingStart(), -1);
  EXPECT_EQ(f.RingWrite(), -1);
  EXPECT_EQ(f.RingCount(), 0u);
  xnnFloat16RuntimeMatrix h;
  EXPECT_EQ(h.MaxAbs(), 0.0f);
  EXPECT_EQ(h.Scale(), 1.0f);
  EXPECT_EQ(h.MaxCode(), 32767);
  xnnFloat8RuntimeMatrix b;
  EXPECT_EQ(b.Max(), 0.0f);
  EXPECT_EQ(b.Min(), 0.0f);
  EXPECT_EQ(b.Scale(), 1.0f);
  EXPECT_EQ(b.MaxCode(), 255);
  // A new matrix has no column sums; the pointer is null before ComputeColSums has run.
  EXPECT_EQ(b.ColSums(), nullptr);
}

}  // namespace
}  // namespace deradudo
