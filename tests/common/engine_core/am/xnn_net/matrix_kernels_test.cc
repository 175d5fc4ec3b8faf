// The public kernels: the edge cases of the products, refused shapes, the
// element-wise kernels, the dequantisers and the vector routines of every
// kernel set.

#include "common/engine_core/am/xnn_net/matrix_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"
#include "common/engine_core/am/xnn_net/runtime_matrix_views.h"
#include "platform/cpu_features.h"
#include "testing/base/log_capture.h"
#include "xnn_test_matrices.h"

namespace deradudo {
namespace {

using testing::TestRandom;
using xnn_kernels::KernelTable;

// The generic set comes first and is present on every machine. The NEON getter returns null where
// that set is absent, while AVX2 depends on a run-time check of the processor, since executing
// unsupported instructions would end the test program.
std::vector<const KernelTable*> Paths() {
  std::vector<const KernelTable*> paths = {&xnn_kernels::GenericKernels()};
  if (xnn_kernels::NeonKernels()) paths.push_back(xnn_kernels::NeonKernels());
  if (redezur::platform::CpuHasAvx2Fma()) paths.push_back(xnn_kernels::Avx2Kernels());
  return paths;
}

// Compares exactly, with no tolerance, so a NaN on either side fails even against another NaN. The
// shape assertions come first to keep At inside both matrices; when one fails it leaves only this
// helper, and the calling test goes on.
void ExpectSameElements(const xnnRuntimeColumnMatrix<float>& a,
                        const xnnRuntimeColumnMatrix<float>& b) {
  ASSERT_EQ(a.Rows(), b.Rows());
  ASSERT_EQ(a.Cols(), b.Cols());
  for (uint64_t k = 0; k < a.Cols(); ++k) {
    for (uint64_t r = 0; r < a.Rows(); ++r) EXPECT_EQ(a.At(r, k), b.At(r, k)) << r << "," << k;
  }
}

TEST(ProductEdges, NoFramesLeavesYUntouched) {
  TestRandom rng(1);
  const xnnFloatRuntimeMatrix w = testing::RandomFloat(8, 3, rng);
  xnnFloatRuntimeMatrix x = testing::RandomFloat(8, 2, rng);
  xnnFloatRuntimeMatrixView none(x);
  // Narrows the view to zero columns. Y still has two, yet the log must stay empty, so having no
  // frames counts as nothing to do and not as a shape mismatch. Even the factor 0.5 is not applied
  // to Y.
  none.ColView(0, 0);
  xnnFloatRuntimeMatrix y = testing::RandomFloat(3, 2, rng);
  const xnnFloatRuntimeMatrix before(y);
  redezur::testing::LogCapture log;
  xnnFloatGemmAdd(y, w, none);
  xnnFloatGemm(y, w, none, 0.5f);
  ExpectSameElements(y, before);
  EXPECT_EQ(log.Text(), "");
}

TEST(ProductEdges, EmptyInnerDimensionScalesOrKeepsY) {
  TestRandom rng(2);
  xnnFloatRuntimeMatrix wsrc = testing::RandomFloat(4, 3, rng);
  xnnFloatRuntimeMatrix xsrc = testing::RandomFloat(4, 2, rng);
  xnnFloatRuntimeMatrixView w(wsrc), x(xsrc);
  // Both views keep their columns but have no rows, so the outer shape still fits Y and each inner
  // sum is empty. The result is then beta times Y: unchanged for the adding form, halved for beta
  // 0.5.
  w.ColRowView(0, 3, 0, 0);
  x.ColRowView(0, 2, 0, 0);
  xnnFloatRuntimeMatrix y = testing::RandomFloat(3, 2, rng);
  const xnnFloatRuntimeMatrix before(y);
  xnnFloatGemmAdd(y, w, x);
  ExpectSameElements(y, before);
  xnnFloatGemm(y, w, x, 0.5f);
  for (uint64_t f = 0; f < 2; ++f) {
    for (uint64_t o = 0; o < 3; ++o) EXPECT_EQ(y.At(o, f), 0.5f * before.At(o, f));
  }
}

TEST(ProductEdges, BetaZeroOverwritesWithoutReadingY) {
  TestRandom rng(3);
  const xnnFloatRuntimeMatrix w = testing::RandomFloat(5, 2, rng);
  const xnnFloatRuntimeMatrix x = testing::RandomFloat(5, 3, rng);
  xnnFloatRuntimeMatrix fresh(2, 3);
  xnnFloatGemmAdd(fresh, w, x);
  xnnFloatRuntimeMatrix y(2, 3);
  // NaN times zero is still NaN, so a kernel that multiplied Y by beta instead of overwriting it
  // would fail the comparison with the fresh product.
  y.Fill(std::numeric_limits<float>::quiet_NaN());
  xnnFloatGemm(y, w, x, 0.0f);
  ExpectSameElements(y, fresh);
}

TEST(ProductEdges, LargestInt16CodesSumToTheExactIntegerBeforeScaling) {
  xnnFloat16RuntimeMatrix w(2, 1), x(2, 1);
  // 2 x 32767 x 32767 = 2147352578, which is 131069 below the int32 maximum. The sum fits a signed
  // 32-bit integer and is rounded only on conversion to float.
  w.Fill(32767);
  x.Fill(32767);
  xnnFloatRuntimeMatrix y(1, 1), simple(1, 1);
  xnnInt16Gemm(y, w, x);
  xnnInt16MatMulSimple(simple, w, x);
  EXPECT_EQ(y.At(0, 0), static_cast<float>(2147352578));
  EXPECT_EQ(simple.At(0, 0), static_cast<float>(2147352578));
  w.SetScale(0.5f);
  x.SetScale(0.25f);
  // The scales combine to 0.5 x 0.25 = 0.125, and the product is added to what Y already holds.
  // The expected value uses fma so that multiplication and addition share one rounding.
  y.Fill(1.0f);
  xnnInt16Gemm(y, w, x);
  EXPECT_EQ(y.At(0, 0), std::fma(static_cast<float>(2147352578), 0.125f, 1.0f));
}

TEST(ProductEdges, FullUint8CodesWithZeroPointsGiveTheDequantisedProduct) {
  xnnFloat8RuntimeMatrix w(100, 2), x(100, 3);
  w.Fill(255);
  x.Fill(255);
  // The uint8 product needs these sums beforehand. Expanding (min + scale x code) on both sides
  // leaves terms in the plain sum of each column's codes. The sums depend on codes alone, so they
  // remain valid when the minima and scales change below.
  w.ComputeColSums();
  x.ComputeColSums();
  xnnFloatRuntimeMatrix y(2, 3);
  xnnUint8Gemm(y, w, x);
  EXPECT_EQ(y.At(1, 2), 6502500.0f);  // 100 x 255 x 255, scales 1, minima 0
  // Value 255 x 0.01 - 1.5 = 1.05 in W and 255 x 0.002 + 0.25 = 0.76 in X.
  w.SetMin(-1.5f);
  w.SetScale(0.01f);
  x.SetMin(0.25f);
  x.SetScale(0.002f);
  y.Fill(0.0f);
  xnnUint8Gemm(y, w, x);
  xnnFloatRuntimeMatrix simple(2, 3);
  xnnUint8MatMulSimple(simple, w, x);
  // 100 x 1.05 x 0.76 = 79.8, so the relative tolerance allows an error of about 0.008.
  const double expected = 100.0 * (255 * 0.01 - 1.5) * (255 * 0.002 + 0.25);
  for (uint64_t f = 0; f < 3; ++f) {
    for (uint64_t o = 0; o < 2; ++o) {
      EXPECT_NEAR(y.At(o, f), expected, 1e-4 * expected);
      EXPECT_NEAR(simple.At(o, f), expected, 1e-4 * expected);
    }
  }
}

TEST(ProductEdges, MismatchedShapesAndMissingSumsAreRefusedAndLogged) {
  TestRandom rng(4);
  const xnnFloatRuntimeMatrix w = testing::RandomFloat(6, 3, rng);
  // Five rows against the six of W break the inner dimension. The later calls break other rules:
  // y_wide has four columns for two frames, and w8 has no column sums.
  const xnnFloatRuntimeMatrix x_short = testing::RandomFloat(5, 2, rng);
  xnnFloatRuntimeMatrix y = testing::RandomFloat(3, 2, rng);
  const xnnFloatRuntimeMatrix before(y);
  xnnFloatRuntimeMatrix y_wide = testing::RandomFloat(3, 4, rng);
  const xnnFloatRuntimeMatrix x = testing::RandomFloat(6, 2, rng);
  xnnFloat8RuntimeMatrix w8(6, 3), x8(6, 2);
  x8.ComputeColSums();  // w8 never had its sums made
  redezur::testing::LogCapture log;
  xnnFloatGemmAdd(y, w, x_short);
  EXPECT_TRUE(log.Contains("xnnFloatGemmAdd")) << log.Text();
  EXPECT_TRUE(log.Contains("shape mismatch")) << log.Text();
  xnnFloatGemm(y_wide, w, x, 1.0f);
  // The trailing space matters: the log still holds the earlier message naming xnnFloatGemmAdd,
  // which would match the shorter name without it.
  EXPECT_TRUE(log.Contains("xnnFloatGemm ")) << log.Text();
  xnnUint8Gemm(y, w8, x8);
  EXPECT_TRUE(log.Contains("without column sums")) << log.Text();
  // Y was the target of both the first and the third refused call, so this shows that neither
  // wrote to it.
  ExpectSameElements(y, before);
}

TEST(ElementKernels, MultiplyCodesOrValuesOverYsExtent) {
  xnnFloat16RuntimeMatrix a16(3, 3), b16(3, 3);
  xnnFloat8RuntimeMatrix a8(3, 3), b8(3, 3);
  xnnFloatRuntimeMatrix af(3, 3), bf(3, 3);
  for (uint64_t k = 0; k < 3; ++k) {
    for (uint64_t r = 0; r < 3; ++r) {
      // The products outgrow int16: at (1, 1) it is -600 x 201 = -120600, so they must be widened
      // before conversion to float.
      a16.At(r, k) = static_cast<int16_t>(-300 * (r + 1));
      b16.At(r, k) = static_cast<int16_t>(200 + k);
      a8.At(r, k) = static_cast<uint8_t>(10 * r);
      b8.At(r, k) = static_cast<uint8_t>(k + 1);
      af.At(r, k) = 0.5f * static_cast<float>(r);
      bf.At(r, k) = static_cast<float>(k) - 1.0f;
    }
  }
  a16.SetScale(9.0f);  // scales do not enter the int16 product
  a8.SetMin(-1.0f);
  a8.SetScale(0.5f);
  b8.SetMin(2.0f);
  b8.SetScale(0.25f);
  // Y is smaller than its 3 x 3 operands, which is allowed: the kernels work on the top left 2 x 2
  // elements.
  xnnFloatRuntimeMatrix y16(2, 2), y8(2, 2), yf(2, 2);
  y16.Fill(1.0f);
  y8.Fill(1.0f);
  yf.Fill(1.0f);
  xnnInt16MulElementsAdd(y16, a16, b16);
  xnnUint8MulElementsAdd(y8, a8, b8);
  xnnFloatMulElementsAdd(yf, af, bf);
  for (uint64_t k = 0; k < 2; ++k) {
    for (uint64_t r = 0; r < 2; ++r) {
      const int rr = static_cast<int>(r), kk = static_cast<int>(k);
      EXPECT_EQ(y16.At(r, k), 1.0f + static_cast<float>(-300 * (rr + 1) * (200 + kk)));
      // Unlike the int16 kernel, the uint8 one multiplies dequantised values. At (1, 1), A is -1 +
      // 0.5 x 10 = 4 and B is 2 + 0.25 x 2 = 2.5, so Y becomes 1 + 10 = 11.
      EXPECT_FLOAT_EQ(y8.At(r, k), 1.0f + (2.0f + 0.25f * (k + 1)) * (-1.0f + 5.0f * r));
      EXPECT_FLOAT_EQ(yf.At(r, k), 1.0f + 0.5f * r * (k - 1.0f));
    }
  }
  redezur::testing::LogCapture log;
  // Y may not be larger than the operands: four rows against three refuse the whole call and leave
  // Y at zero.
  xnnFloatRuntimeMatrix too_big(4, 2);
  xnnFloatMulElementsAdd(too_big, af, bf);
  EXPECT_TRUE(log.Contains("operands smaller than Y")) << log.Text();
  EXPECT_EQ(too_big.At(3, 1), 0.0f);
}

TEST(ElementKernels, DequantisersSizeYAndApplyTheScales) {
  xnnFloat16RuntimeMatrix a16(3, 2);
  a16.At(2, 1) = -7;
  a16.SetScale(0.5f);
  xnnFloat8RuntimeMatrix a8(5, 1);
  a8.At(4, 0) = 200;
  a8.SetMin(-1.0f);
  a8.SetScale(0.01f);
  // Starts empty and is reused, so the dequantisers must first size it to 3 x 2 and then reshape
  // it to 5 x 1.
  xnnFloatRuntimeMatrix y;
  xnnDequantizeInt16(y, a16);
  ASSERT_EQ(y.Rows(), 3u);
  ASSERT_EQ(y.Cols(), 2u);
  EXPECT_EQ(y.At(2, 1), -3.5f);
  EXPECT_EQ(y.At(0, 0), 0.0f);
  xnnDequantizeUint8(y, a8);
  ASSERT_EQ(y.Rows(), 5u);
  ASSERT_EQ(y.Cols(), 1u);
  // 200 x 0.01 - 1 = 1. Code 0 stands for the minimum, not for zero, hence -1 in the untouched row
  // below.
  EXPECT_FLOAT_EQ(y.At(4, 0), 1.0f);
  EXPECT_FLOAT_EQ(y.At(0, 0), -1.0f);
}

TEST(VectorRoutines, QuantiseRoundHalvesAwayFromZeroAndSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t code;
  };
  // The halves tell this rounding from rounding to even, which would turn 0.5 into 0 and 2.5 into
  // 2. Values outside int16 stop at its limits, infinities included, and NaN becomes 0.
  const Case cases[] = {
      {0.5f, 1},         {-0.5f, -1},  {1.49f, 1},     {-1.5f, -2},       {2.5f, 3},
      {-2.5f, -3},       {0.4f, 0},    {-0.4f, 0},     {40000.0f, 32767}, {-40000.0f, -32768},
      {32767.4f, 32767}, {inf, 32767}, {-inf, -32768}, {nan, 0},          {0.0f, 0},
      {-0.0f, 0}};
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  for (const KernelTable* path : Paths()) {
    // Every value once in the four-wide part and once in the scalar tail.
    for (size_t offset : {size_t{0}, size_t{3}}) {
      // With three leading zeros, the 16 cases become 19 values: they move to other lanes, and the
      // last three are left over after the blocks of four.
      std::vector<float> in(offset, 0.0f);
      for (const Case& c : cases) in.push_back(c.in);
      // No case expects 99, so a position the kernel failed to write shows up.
      std::vector<int16_t> codes(in.size(), 99);
      path->float_to_int16(in.data(), codes.data(), in.size(), 1.0f);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(codes[offset + i], cases[i].code)
            << path->name << " offset " << offset << " value " << cases[i].in;
      }
      // Tail positions alone, and through the factor.
      std::vector<int16_t> one(1);
      for (size_t i = 0; i < n; ++i) {
        path->float_to_int16(&cases[i].in, one.data(), 1, 1.0f);
        EXPECT_EQ(one[0], cases[i].code) << path->name << " tail " << cases[i].in;
      }
    }
    // The factor is applied before rounding: 0.25 x 2 = 0.5 gives 1, whereas rounding first would
    // give 0.
    const float scaled[4] = {0.25f, -0.25f, 0.1f, 1000.0f};
    int16_t out[4];
    path->float_to_int16(scaled, out, 4, 2.0f);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 2000);
  }
}

TEST(VectorRoutines, AbsMaxAndReluInPlace) {
  for (const KernelTable* path : Paths()) {
    SCOPED_TRACE(path->name);
    const float two[2] = {-3.0f, 2.0f};
    EXPECT_EQ(path->abs_max(two, 2), 3.0f);
    EXPECT_EQ(path->abs_max(nullptr, 0), 0.0f);
    // The largest magnitude is the ninth value, left over after two blocks of four. With a length
    // of 8 it must not be read, and the answer falls to 7.
    const float nine[9] = {1, -2, 3, -4, 5, -6, 7, 0.5f, -8.5f};
    EXPECT_EQ(path->abs_max(nine, 9), 8.5f);
    EXPECT_EQ(path->abs_max(nine, 8), 7.0f);
    // Values that are not numbers never win, in the vector part or the tail.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaNs sit at both ends of the first block and at the very end. Comparisons with NaN are
    // false, so a running maximum keeps its value only if the operands are in the right order.
    const float with_nan[6] = {nan, 2.0f, -5.0f, nan, 1.0f, nan};
    EXPECT_EQ(path->abs_max(with_nan, 6), 5.0f);
    float x[7] = {-1.0f, 2.0f, -0.0f, 3.0f, -4.0f, 5.0f, -6.0f};
    path->relu_in_place(x, 7);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a zero result is left open.
    const float expected[7] = {0.0f, 2.0f, 0.0f, 3.0f, 0.0f, 5.0f, 0.0f};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(x[i], expected[i]) << i;
  }
  const float v[3] = {0.0f, -9.0f, 4.0f};
  EXPECT_EQ(AbsMax(v, 3), 9.0f);
}

TEST(VectorRoutines, EveryKernelSetGivesTheSameCodes) {
  TestRandom rng(9);
  // 1031 is 128 x 8 + 7, so blocks of four or eight both leave a remainder, and the scalar tail is
  // compared along with the vector part.
  std::vector<float> in(1031);
  for (float& v : in) v = 40000.0f * rng.Symmetric();
  std::vector<int16_t> reference(in.size());
  xnn_kernels::GenericKernels().float_to_int16(in.data(), reference.data(), in.size(), 0.75f);
  for (const KernelTable* path : Paths()) {
    std::vector<int16_t> codes(in.size());
    path->float_to_int16(in.data(), codes.data(), in.size(), 0.75f);
    // Codes must agree exactly, not within a tolerance, so the choice of kernel set cannot alter
    // quantised input. The generic set is also in the list and is simply run a second time.
    EXPECT_EQ(codes, reference) << path->name;
    EXPECT_EQ(path->abs_max(in.data(), in.size()),
              xnn_kernels::GenericKernels().abs_max(in.data(), in.size()));
  }
}

}  // namespace
}  // namespace deradudo
