// The products of every kernel set on a table of shapes: odd sizes, block
// and chunk edges. Float results are held to an error bound against exact
// sums and against Eigen; integer results must equal the exact reference bit
// for bit.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"
#include "common/engine_core/am/xnn_net/runtime_matrix_views.h"
#include "eigen_views.h"
#include "kernel_reference.h"
#include "platform/cpu_features.h"
#include "xnn_test_matrices.h"

namespace deradudo {
namespace {

using testing::AsEigen;
using testing::Dequantised;
using testing::TestRandom;
using xnn_kernels::KernelTable;

struct Shape {
  uint64_t k, o, f;
};

// K crosses the 32- and 4-element steps, the 512-float and 4096-code chunks;
// O the 128-unit blocks; F the 16-frame blocks and the groups of four.
const Shape kShapes[] = {
    {37, 130, 17}, {1, 1, 1},     {3, 5, 2},    {4, 4, 4},     {32, 128, 16}, {33, 129, 5},
    {513, 7, 9},   {1023, 3, 20}, {4097, 2, 6}, {256, 256, 8}, {2, 300, 33},  {64, 17, 3},
};

std::vector<const KernelTable*> Paths() {
  std::vector<const KernelTable*> paths = {&xnn_kernels::GenericKernels()};
  if (xnn_kernels::NeonKernels()) paths.push_back(xnn_kernels::NeonKernels());
  if (redezur::platform::CpuHasAvx2Fma()) paths.push_back(xnn_kernels::Avx2Kernels());
  return paths;
}

::testing::Message Where(const KernelTable* path, const Shape& s) {
  return ::testing::Message() << path->name << " K=" << s.k << " O=" << s.o << " F=" << s.f;
}

// Partial sums of eight and the chunking give at most this many roundings.
double FloatErrorFactor(uint64_t k) { return (k / 8.0 + k / 512.0 + 8.0) * FLT_EPSILON; }

void CheckFloatProduct(const KernelTable* path, const Shape& s, bool with_beta) {
  TestRandom rng(s.k * 131 + s.o * 7 + s.f);
  const xnnFloatRuntimeMatrix w = testing::RandomFloat(s.k, s.o, rng);
  const xnnFloatRuntimeMatrix x = testing::RandomFloat(s.k, s.f, rng);
  const xnnFloatRuntimeMatrix y0 = testing::RandomFloat(s.o, s.f, rng);
  xnnFloatRuntimeMatrix y(y0);
  const float beta = 0.5f;
  if (with_beta) {
    path->float_gemm(y, w, x, beta);
  } else {
    path->float_gemm_add(y, w, x);
  }
  const float old_factor = with_beta ? beta : 1.0f;
  const Eigen::MatrixXf eigen = AsEigen(w).transpose() * AsEigen(x) + old_factor * AsEigen(y0);
  for (uint64_t f = 0; f < s.f; ++f) {
    for (uint64_t o = 0; o < s.o; ++o) {
      double exact = old_factor * double{y0.At(o, f)};
      double mag = std::fabs(exact);
      for (uint64_t k = 0; k < s.k; ++k) {
        const double p = double{w.At(k, o)} * double{x.At(k, f)};
        exact += p;
        mag += std::fabs(p);
      }
      const double bound = FloatErrorFactor(s.k) * mag + 1e-30;
      ASSERT_NEAR(y.At(o, f), exact, bound) << "o=" << o << " f=" << f;
      ASSERT_NEAR(y.At(o, f), eigen(o, f), bound + (s.k + 8.0) * FLT_EPSILON * mag)
          << "against Eigen, o=" << o << " f=" << f;
    }
  }
}

TEST(BlockedFloatProduct, MatchesExactSumsAndEigenOnEveryShape) {
  for (const KernelTable* path : Paths()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(Where(path, s));
      CheckFloatProduct(path, s, false);
      CheckFloatProduct(path, s, true);
    }
  }
}

// Features and scores of a frame must not depend on how the caller groups
// frames (a stream fed in chunks against one fed whole): each frame's sums
// run in one order whatever the frame count.
TEST(BlockedFloatProduct, AFramesResultDoesNotDependOnTheFramesBesideIt) {
  const uint64_t kFrameCounts[] = {1, 2, 3, 4, 5, 7, 13, 16, 17};
  // Unit counts below a group of eight, across groups of eight with a
  // remainder, and across the 128-unit block.
  const uint64_t kUnitCounts[] = {7, 19, 130};
  for (const KernelTable* path : Paths()) {
    for (const uint64_t k : {uint64_t{37}, uint64_t{1030}}) {
      for (const uint64_t units : kUnitCounts) {
        TestRandom rng(k + units);
        const xnnFloatRuntimeMatrix w = testing::RandomFloat(k, units, rng);
        const xnnFloatRuntimeMatrix x = testing::RandomFloat(k, 17, rng);
        xnnFloatRuntimeMatrix whole(units, 17);
        path->float_gemm(whole, w, x, 0.0f);
        for (const uint64_t frames : kFrameCounts) {
          xnnFloatRuntimeMatrix part_x(k, frames);
          for (uint64_t f = 0; f < frames; ++f) {
            for (uint64_t r = 0; r < k; ++r) part_x.At(r, f) = x.At(r, 17 - frames + f);
          }
          xnnFloatRuntimeMatrix part(units, frames);
          path->float_gemm(part, w, part_x, 0.0f);
          for (uint64_t f = 0; f < frames; ++f) {
            for (uint64_t o = 0; o < units; ++o) {
              ASSERT_EQ(part.At(o, f), whole.At(o, 17 - frames + f))
                  << path->name << " K=" << k << " units=" << units << " frames=" << frames
                  << " o=" << o << " f=" << f;
            }
          }
        }
      }
    }
  }
}

// A layer's weights may be a window into a larger matrix, so a column can
// start 16 bytes past a 32-byte boundary or on one; the single frame must
// score the same bits either way, and the same as beside other frames.
// Rows 0.. and rows 4.. of one source are the two placements; the source's
// stride is a multiple of eight floats, so all columns share one placement.
TEST(BlockedFloatProduct, OneFrameGivesTheSameBitsWhereverTheColumnsStart) {
  // Lengths below, at and past one vector with and without a tail, and
  // across the 512-float chunk with a short last chunk.
  const uint64_t kLengths[] = {8, 12, 13, 16, 37, 256, 1030};
  const uint64_t kUnitCounts[] = {8, 19};
  for (const KernelTable* path : Paths()) {
    for (const uint64_t k : kLengths) {
      for (const uint64_t units : kUnitCounts) {
        TestRandom rng(k * 3 + units);
        const xnnFloatRuntimeMatrix w = testing::RandomFloat(k, units, rng);
        const xnnFloatRuntimeMatrix x = testing::RandomFloat(k, 5, rng);
        xnnFloatRuntimeMatrix beside(units, 5);
        path->float_gemm(beside, w, x, 0.0f);
        xnnFloatRuntimeMatrix frame(k, 1);
        for (uint64_t r = 0; r < k; ++r) frame.At(r, 0) = x.At(r, 4);
        const uint64_t source_rows = (k + 4 + 7) / 8 * 8;
        xnnFloatRuntimeMatrix source(source_rows, units);
        ASSERT_EQ(source.Stride() % 8, 0u);
        for (const uint64_t first_row : {uint64_t{0}, uint64_t{4}}) {
          xnnFloatRuntimeMatrixView placed(source);
          placed.RowView(first_row, k);
          for (uint64_t o = 0; o < units; ++o) {
            for (uint64_t r = 0; r < k; ++r) placed.At(r, o) = w.At(r, o);
          }
          xnnFloatRuntimeMatrix alone(units, 1);
          path->float_gemm(alone, placed, frame, 0.0f);
          for (uint64_t o = 0; o < units; ++o) {
            ASSERT_EQ(alone.At(o, 0), beside.At(o, 4))
                << path->name << " K=" << k << " units=" << units << " first row " << first_row
                << " o=" << o;
          }
        }
      }
    }
  }
}

// Magnitude of the terms of a dequantised product, for an error bound.
template <typename M>
double DequantisedMagnitude(const M& w, const M& x, uint64_t o, uint64_t f) {
  const Eigen::MatrixXf dw = Dequantised(w);
  const Eigen::MatrixXf dx = Dequantised(x);
  return (dw.col(o).cwiseAbs().transpose() * dx.col(f).cwiseAbs())(0, 0);
}

TEST(BlockedInt16Product, EqualsExactCodeSumsBitForBitAndEigenWithinRounding) {
  for (const KernelTable* path : Paths()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(Where(path, s));
      TestRandom rng(s.k + 1000 * s.o + s.f);
      // Full-range codes: sums wrap for long columns, as the accumulators do.
      const int32_t range = s.k > 1000 ? 32767 : 2047;
      const xnnFloat16RuntimeMatrix w =
          testing::RandomInt16(s.k, s.o, -range - 1, range, 1e-3f, rng);
      const xnnFloat16RuntimeMatrix x =
          testing::RandomInt16(s.k, s.f, -range - 1, range, 2e-3f, rng);
      const xnnFloatRuntimeMatrix y0 = testing::RandomFloat(s.o, s.f, rng);
      xnnFloatRuntimeMatrix y(y0);
      xnnFloatRuntimeMatrix expected(y0);
      path->int16_gemm(y, w, x);
      testing::ReferenceInt16Gemm(expected, w, x);
      for (uint64_t f = 0; f < s.f; ++f) {
        for (uint64_t o = 0; o < s.o; ++o) {
          ASSERT_EQ(y.At(o, f), expected.At(o, f)) << "o=" << o << " f=" << f;
        }
      }
      if (range > 2047) continue;  // wrapped sums have no float counterpart
      const Eigen::MatrixXf eigen = Dequantised(w).transpose() * Dequantised(x) + AsEigen(y0);
      for (uint64_t f = 0; f < s.f; f += 3) {
        for (uint64_t o = 0; o < s.o; o += 5) {
          const double mag = DequantisedMagnitude(w, x, o, f) + std::fabs(y0.At(o, f));
          ASSERT_NEAR(y.At(o, f), eigen(o, f), (s.k + 8.0) * FLT_EPSILON * mag)
              << "o=" << o << " f=" << f;
        }
      }
    }
  }
}

TEST(BlockedUint8Product, EqualsExactCodeSumsWithZeroPointsAndEigenWithinRounding) {
  for (const KernelTable* path : Paths()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(Where(path, s));
      TestRandom rng(3 * s.k + 17 * s.o + s.f);
      const xnnFloat8RuntimeMatrix w = testing::RandomUint8(s.k, s.o, -0.6f, 0.005f, rng);
      const xnnFloat8RuntimeMatrix x = testing::RandomUint8(s.k, s.f, 0.25f, 0.01f, rng);
      const xnnFloatRuntimeMatrix y0 = testing::RandomFloat(s.o, s.f, rng);
      xnnFloatRuntimeMatrix y(y0);
      xnnFloatRuntimeMatrix expected(y0);
      path->uint8_gemm(y, w, x);
      testing::ReferenceUint8Gemm(expected, w, x);
      const Eigen::MatrixXf eigen = Dequantised(w).transpose() * Dequantised(x) + AsEigen(y0);
      for (uint64_t f = 0; f < s.f; ++f) {
        for (uint64_t o = 0; o < s.o; ++o) {
          ASSERT_EQ(y.At(o, f), expected.At(o, f)) << "o=" << o << " f=" << f;
        }
      }
      for (uint64_t f = 0; f < s.f; f += 3) {
        for (uint64_t o = 0; o < s.o; o += 5) {
          // The four terms of the zero-point algebra bound the cancellation.
          const double k = static_cast<double>(s.k);
          const double terms = k * 0.6 * 0.25 + 0.25 * 0.005 * w.ColSums()[o] +
                               0.6 * 0.01 * x.ColSums()[f] + DequantisedMagnitude(w, x, o, f);
          ASSERT_NEAR(y.At(o, f), eigen(o, f),
                      (s.k + 16.0) * FLT_EPSILON * (terms + std::fabs(y0.At(o, f))))
              << "o=" << o << " f=" << f;
        }
      }
    }
  }
}

// Byte codes are summed exactly over any number of inner chunks as long as
// the sum fits the signed 32-bit accumulator: 32,768 codes of 255 (eight
// chunks of 4,096) give 65,025 x 32,768 = 2,130,739,200, the largest such
// sum below 2^31 - 1 for a multiple of the chunk.
TEST(BlockedUint8Product, FullCodesOverEightChunksSumExactly) {
  const uint64_t k = 8 * 4096;
  for (const KernelTable* path : Paths()) {
    for (uint64_t frames : {1, 4, 5}) {
      SCOPED_TRACE(::testing::Message() << path->name << " F=" << frames);
      xnnFloat8RuntimeMatrix w(k, 3), x(k, frames);
      w.Fill(255);
      x.Fill(255);
      for (xnnFloat8RuntimeMatrix* m : {&w, &x}) {
        m->SetMin(0.0f);
        m->SetScale(1.0f);
        m->ComputeColSums();
      }
      xnnFloatRuntimeMatrix y(3, frames);
      y.Fill(0.0f);
      path->uint8_gemm(y, w, x);
      for (uint64_t f = 0; f < frames; ++f) {
        for (uint64_t o = 0; o < 3; ++o) EXPECT_EQ(y.At(o, f), 2130739200.0f) << o << " " << f;
      }
    }
  }
}

TEST(SimpleProducts, EqualTheirReferencesBitForBit) {
  for (const KernelTable* path : Paths()) {
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(Where(path, s));
      TestRandom rng(s.k * 5 + s.o + 77 * s.f);
      const xnnFloat16RuntimeMatrix a16 = testing::RandomInt16(s.k, s.o, -2048, 2047, 0.01f, rng);
      const xnnFloat16RuntimeMatrix b16 = testing::RandomInt16(s.k, s.f, -2048, 2047, 0.03f, rng);
      const xnnFloat8RuntimeMatrix a8 = testing::RandomUint8(s.k, s.o, -1.0f, 0.01f, rng);
      const xnnFloat8RuntimeMatrix b8 = testing::RandomUint8(s.k, s.f, -0.5f, 0.004f, rng);
      const xnnFloatRuntimeMatrix y0 = testing::RandomFloat(s.o, s.f, rng);
      xnnFloatRuntimeMatrix y16(y0), y8(y0);
      path->int16_matmul_simple(y16, a16, b16);
      path->uint8_matmul_simple(y8, a8, b8);
      const float k = static_cast<float>(s.k);
      for (uint64_t j = 0; j < s.f; ++j) {
        for (uint64_t i = 0; i < s.o; ++i) {
          const float v16 = static_cast<float>(testing::ExactCodeDot(a16.Col(i), b16.Col(j), s.k));
          const float e16 = std::fma(a16.Scale() * v16, b16.Scale(), y0.At(i, j));
          ASSERT_EQ(y16.At(i, j), e16) << "int16 i=" << i << " j=" << j;
          const float v8 = static_cast<float>(testing::ExactCodeDot(a8.Col(i), b8.Col(j), s.k));
          float e8 = std::fma(a8.Scale() * v8, b8.Scale(), y0.At(i, j));
          const float t = std::fma(a8.Scale(), static_cast<float>(a8.ColSums()[i]), a8.Min() * k);
          e8 += std::fma(t, b8.Min(), a8.Min() * b8.Scale() * static_cast<float>(b8.ColSums()[j]));
          ASSERT_EQ(y8.At(i, j), e8) << "uint8 i=" << i << " j=" << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace deradudo
