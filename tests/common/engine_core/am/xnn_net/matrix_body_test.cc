// Matrix bodies as stored in networks: dimensions, columns without padding,
// the int16 trailer, and truncated buffers refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"
#include "common/engine_core/base/byte_buffer.h"

namespace deradudo {
namespace {

// Copies the bytes out instead of casting the pointer, because fields can sit at offsets unaligned
// for their type, such as the float at byte 18 of the int16 body. There is no bounds check, so
// tests assert the buffer size first.
template <typename T>
T At(const ByteBuffer& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

TEST(MatrixBody, FloatBodyIsDimensionsThenEachColumnsRows) {
  xnnFloatRuntimeMatrix m(3, 2);
  for (uint64_t k = 0; k < 2; ++k) {
    // The tens digit is the column and the units digit the row, so a transposed body would show:
    // element (2, 1) is 12.
    for (uint64_t r = 0; r < 3; ++r) m.At(r, k) = static_cast<float>(10 * k + r);
  }
  ByteBuffer b;
  m.Serialize(b);
  // Two int32 dimensions take 8 bytes and 3 x 2 floats take 24. Writing the padded stride of 4
  // would give 32 instead.
  ASSERT_EQ(b.size(), 8u + 24u);
  EXPECT_EQ(At<int32_t>(b, 0), 3);
  EXPECT_EQ(At<int32_t>(b, 4), 2);
  const float expected[6] = {0, 1, 2, 10, 11, 12};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(At<float>(b, 8 + 4 * i), expected[i]) << i;
  xnnFloatRuntimeMatrix back;
  ASSERT_TRUE(back.Deserialize(b));
  EXPECT_EQ(b.Remaining(), 0u);
  ASSERT_EQ(back.Rows(), 3u);
  ASSERT_EQ(back.Cols(), 2u);
  EXPECT_EQ(back.Stride(), 4u);
  EXPECT_EQ(back.At(2, 1), 12.0f);
}

TEST(MatrixBody, Int16BodyEndsWithItsScalesAndUint8HasNoTrailer) {
  xnnFloat16RuntimeMatrix h(5, 1);
  h.At(4, 0) = -123;
  h.SetMaxAbs(3.5f);
  h.SetScale(0.125f);
  ByteBuffer b;
  h.Serialize(b);
  ASSERT_EQ(b.size(), 8u + 10u + 8u);
  EXPECT_EQ(At<float>(b, 18), 3.5f);
  EXPECT_EQ(At<float>(b, 22), 0.125f);
  xnnFloat16RuntimeMatrix hb;
  ASSERT_TRUE(hb.Deserialize(b));
  EXPECT_EQ(hb.At(4, 0), -123);
  EXPECT_EQ(hb.MaxAbs(), 3.5f);
  EXPECT_EQ(hb.Scale(), 0.125f);

  xnnFloat8RuntimeMatrix u(5, 2);
  // This code is byte 8 + 5 + 1 = 14 of the body but element 16 + 1 = 17 in memory, so reading
  // must put the column padding back.
  u.At(1, 1) = 250;
  u.SetMin(-4.0f);
  ByteBuffer ub;
  u.Serialize(ub);
  EXPECT_EQ(ub.size(), 8u + 10u);
  xnnFloat8RuntimeMatrix back;
  ASSERT_TRUE(back.Deserialize(ub));
  EXPECT_EQ(back.At(1, 1), 250);
  EXPECT_EQ(back.Stride(), 16u);
  EXPECT_EQ(back.Min(), 0.0f);  // no quantisation members in the body
}

TEST(MatrixBody, TruncatedOrOversizedBodiesAreRefusedWithoutChange) {
  xnnFloat16RuntimeMatrix h(4, 3);
  ByteBuffer full;
  h.Serialize(full);
  // The cuts leave nothing, an incomplete header, a header without elements, and 39 of 40 bytes,
  // which lacks only the end of the trailer.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{8}, full.size() - 1}) {
    SCOPED_TRACE(cut);
    ByteBuffer b;
    b.Append(full.data(), cut);
    // The target's shape differs from the 4 x 3 body, so a resize made before the length check
    // would show.
    xnnFloat16RuntimeMatrix m(2, 2);
    m.At(1, 1) = 5;
    EXPECT_FALSE(m.Deserialize(b));
    EXPECT_EQ(m.Rows(), 2u);
    EXPECT_EQ(m.At(1, 1), 5);
    EXPECT_EQ(b.position(), 0u);
  }
  // Dimensions announcing far more than the buffer holds allocate nothing.
  ByteBuffer huge;
  // The header is complete here, so refusal has to come from the dimensions themselves; converted
  // to unsigned, -1 becomes an enormous count.
  huge.Append(int32_t{-1});
  huge.Append(int32_t{-1});
  xnnFloatRuntimeMatrix f;
  EXPECT_FALSE(f.Deserialize(huge));
  EXPECT_EQ(f.Capacity(), 0u);
}

TEST(MatrixBody, ContiguousBaseWritesStorageOrder) {
  xnnRuntimeMatrixBase<int16_t> m;
  m.Resize(2, 3);
  for (int i = 0; i < 6; ++i) m.Data()[i] = static_cast<int16_t>(i + 1);
  ByteBuffer b;
  m.Serialize(b);
  ASSERT_EQ(b.size(), 8u + 12u);
  EXPECT_EQ(At<int16_t>(b, 8 + 2 * 5), 6);
  xnnRuntimeMatrixBase<int16_t> back;
  ASSERT_TRUE(back.Deserialize(b));
  EXPECT_EQ(back.Data()[3], 4);
}

}  // namespace
}  // namespace deradudo
