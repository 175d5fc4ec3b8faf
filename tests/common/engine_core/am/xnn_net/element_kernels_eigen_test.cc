// The element-wise kernels and the dequantisers against Eigen on odd shapes,
// with Y smaller than the operands.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "common/engine_core/am/xnn_net/matrix_kernels.h"
#include "eigen_views.h"
#include "xnn_test_matrices.h"

namespace deradudo {
namespace {

using testing::AsEigen;
using testing::Dequantised;
using testing::TestRandom;

// Size of Y in one case. The operands are made one row and one column larger, so a kernel that
// took its loop bounds from an operand would run past Y.
struct Extent {
  uint64_t rows, cols;
};

const Extent kExtents[] = {{37, 17}, {1, 5}, {4, 4}, {130, 3}, {7, 1}};

// Gives the top-left codes widened to int, with no scale applied. The widest product, -32768 *
// -32768 = 1073741824, still fits an int, so the products made from these matrices are exact.
Eigen::MatrixXi Codes(const xnnFloat16RuntimeMatrix& m, uint64_t rows, uint64_t cols) {
  Eigen::MatrixXi out(rows, cols);
  for (uint64_t k = 0; k < cols; ++k) {
    for (uint64_t r = 0; r < rows; ++r) out(r, k) = m.At(r, k);
  }
  return out;
}

TEST(ElementKernelsAgainstEigen, ProductsOverYsExtentAndDequantisedValues) {
  for (const Extent& e : kExtents) {
    SCOPED_TRACE(::testing::Message() << e.rows << "x" << e.cols);
    TestRandom rng(e.rows * 100 + e.cols);
    // Operands one row and one column larger than Y.
    const uint64_t ar = e.rows + 1, ac = e.cols + 1;
    const xnnFloat16RuntimeMatrix a16 = testing::RandomInt16(ar, ac, -32768, 32767, 0.1f, rng);
    const xnnFloat16RuntimeMatrix b16 = testing::RandomInt16(ar, ac, -32768, 32767, 0.2f, rng);
    const xnnFloat8RuntimeMatrix a8 = testing::RandomUint8(ar, ac, -1.0f, 0.01f, rng);
    const xnnFloat8RuntimeMatrix b8 = testing::RandomUint8(ar, ac, 0.5f, 0.003f, rng);
    const xnnFloatRuntimeMatrix af = testing::RandomFloat(ar, ac, rng);
    const xnnFloatRuntimeMatrix bf = testing::RandomFloat(ar, ac, rng);
    const xnnFloatRuntimeMatrix y0 = testing::RandomFloat(e.rows, e.cols, rng);
    // Returns a view into its argument, not a copy. The temporaries passed in live until the end
    // of the full expression, so each result must be assigned to a MatrixXf in the same statement
    // and never kept with auto.
    const auto top = [&e](const Eigen::MatrixXf& m) { return m.topLeftCorner(e.rows, e.cols); };

    // The kernels add to what Y already holds, so each one gets its own copy of y0 and the
    // expected values add y0 once.
    xnnFloatRuntimeMatrix y16(y0), y8(y0), yf(y0);
    xnnInt16MulElementsAdd(y16, a16, b16);
    xnnUint8MulElementsAdd(y8, a8, b8);
    xnnFloatMulElementsAdd(yf, af, bf);
    const Eigen::MatrixXf e16 =
        Codes(a16, e.rows, e.cols).cwiseProduct(Codes(b16, e.rows, e.cols)).cast<float>() +
        AsEigen(y0);
    const Eigen::MatrixXf e8 =
        top(Dequantised(a8)).cwiseProduct(top(Dequantised(b8))) + AsEigen(y0);
    const Eigen::MatrixXf ef = top(AsEigen(af)).cwiseProduct(top(AsEigen(bf))) + AsEigen(y0);
    for (uint64_t k = 0; k < e.cols; ++k) {
      for (uint64_t r = 0; r < e.rows; ++r) {
        // One rounding of the integer product, one of the sum: Eigen's too.
        ASSERT_EQ(y16.At(r, k), e16(r, k)) << r << "," << k;
        // The 2.0f keeps the bound from shrinking to nothing where product and y0 cancel: at an
        // expected 0 it is 8 * FLT_EPSILON, about 9.5e-7.
        ASSERT_NEAR(y8.At(r, k), e8(r, k), 4 * FLT_EPSILON * (std::fabs(e8(r, k)) + 2.0f));
        // A fused multiply-add against a rounded product and sum.
        ASSERT_NEAR(yf.At(r, k), ef(r, k), 2 * FLT_EPSILON * (std::fabs(ef(r, k)) + 1.0f));
      }
    }

    // Both start without a shape and must take the operand's, 38 x 18 for the 37 x 17 case, not
    // Y's.
    xnnFloatRuntimeMatrix d16, d8;
    xnnDequantizeInt16(d16, a16);
    xnnDequantizeUint8(d8, a8);
    ASSERT_EQ(d16.Rows(), ar);
    ASSERT_EQ(d8.Cols(), ac);
    EXPECT_TRUE(AsEigen(d16) == Dequantised(a16));
    EXPECT_TRUE(AsEigen(d8) == Dequantised(a8));
  }
}

}  // namespace
}  // namespace deradudo
