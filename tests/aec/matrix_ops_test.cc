/*
 * Checks the float and complex matrix helpers against plain scalar loops on small seeded random
 * data. Complex rows hold one value per bin as interleaved real and imaginary floats, and the bin
 * operations work on each bin separately. Outputs of the accumulating calls start from nonzero
 * values, so a routine that overwrites its output fails.
 */
#include <gtest/gtest.h>

#include <complex>
#include <random>

#include "aec/common/bin_matrix_ops.h"
#include "aec/common/fe_codes.h"
#include "aec/common/spectral_arrays.h"
#include "aec/common/vector_ops.h"

namespace redezur {
namespace {

using cf = std::complex<float>;

// Reads bin k of an interleaved row: bin 3 is floats 6 and 7.
cf C(const float* row, int k) { return {row[2 * k], row[2 * k + 1]}; }

// Here n counts floats, not complex values, so a complex row needs two per bin.
void Random(float* p, int n, std::mt19937* rng) {
  std::uniform_real_distribution<float> u(-1, 1);
  for (int i = 0; i < n; ++i) p[i] = u(*rng);
}

TEST(FloatMatrixOpsTest, ProductsAndColumnScaling) {
  float_matrix *m, *n, *sum;
  float_vector *v, *b, *out;
  ASSERT_EQ(kFeOk, float_matrix_create(3, 6, false, &m));
  ASSERT_EQ(kFeOk, float_matrix_create(3, 6, false, &n));
  ASSERT_EQ(kFeOk, float_matrix_create(3, 6, false, &sum));
  ASSERT_EQ(kFeOk, float_vector_create(6, false, &v));
  ASSERT_EQ(kFeOk, float_vector_create(6, false, &b));
  ASSERT_EQ(kFeOk, float_vector_create(6, false, &out));
  std::mt19937 rng(1);
  // The seed is fixed and the fills share one generator, so changing their order changes the data
  // of those after it.
  for (int i = 0; i < 3; ++i) Random(m->row[i], 6, &rng), Random(n->row[i], 6, &rng);
  Random(v->data, 6, &rng);
  Random(b->data, 6, &rng);
  // A row of six has room for at least eight floats; columns 6 and 7 are padding that a vectorised
  // loop may load.
  m->row[0][6] = m->row[0][7] = 99.0f;  // padding must not enter the dot products
  // A null bias means that none is added. The product has one value per matrix row, so just the
  // first three of the six outputs are checked.
  fm_mul_vec(out, m, v, nullptr);
  for (int i = 0; i < 3; ++i) {
    float want = 0;
    for (int k = 0; k < 6; ++k) want += m->row[i][k] * v->data[k];
    EXPECT_NEAR(want, out->data[i], 1e-5f);
  }
  fm_mul_vec(out, m, v, b);
  for (int i = 0; i < 3; ++i) {
    float want = b->data[i];
    for (int k = 0; k < 6; ++k) want += m->row[i][k] * v->data[k];
    EXPECT_NEAR(want, out->data[i], 1e-5f);
  }
  fm_add(sum, m, n);
  EXPECT_FLOAT_EQ(m->row[2][5] + n->row[2][5], sum->row[2][5]);
  float_vector_fill(out, 1.0f);
  // Adds the elementwise products down each column: out[4] gains m[i][4] * n[i][4] over the three
  // rows, on top of the 1 filled in before.
  fm_accumulate_products(out, m, n);
  float want = 1.0f;
  for (int i = 0; i < 3; ++i) want += m->row[i][4] * n->row[i][4];
  EXPECT_NEAR(want, out->data[4], 1e-5f);
  // The scaling works in place, so the old value has to be saved first.
  float before = m->row[1][3];
  fm_scale_cols(m, v);
  EXPECT_FLOAT_EQ(before * v->data[3], m->row[1][3]);
  // Copy into a sub-block at (1, 2) leaves the rest alone.
  float_matrix* small = nullptr;
  ASSERT_EQ(kFeOk, float_matrix_create(2, 3, false, &small));
  float_matrix_fill(small, 5.0f);
  float_matrix_fill(sum, 0.0f);
  float_matrix_copy_block(sum, small, 1, 2);
  // The 2 by 3 block covers rows 1 to 2 and columns 2 to 4. The checks take two of its corners and
  // a neighbour above, to the right and to the left.
  EXPECT_EQ(0.0f, sum->row[0][2]);
  EXPECT_EQ(5.0f, sum->row[1][2]);
  EXPECT_EQ(5.0f, sum->row[2][4]);
  EXPECT_EQ(0.0f, sum->row[2][5]);
  EXPECT_EQ(0.0f, sum->row[1][1]);
  for (auto* x : {m, n, sum, small}) float_matrix_free(x);
  for (auto* x : {v, b, out}) float_vector_free(x);
}

TEST(BinAccumulateTest, AddsProductsOntoTheOutput) {
  complex_matrix *a, *b, *y;
  complex_vector* acc;
  complex_cube *ca, *cb;
  ASSERT_EQ(kFeOk, complex_matrix_create(2, 5, false, &a));
  ASSERT_EQ(kFeOk, complex_matrix_create(2, 5, false, &b));
  ASSERT_EQ(kFeOk, complex_matrix_create(3, 5, false, &y));
  ASSERT_EQ(kFeOk, complex_vector_create(5, false, &acc));
  ASSERT_EQ(kFeOk, complex_cube_create(2, 3, 5, false, &ca));
  ASSERT_EQ(kFeOk, complex_cube_create(2, 3, 5, false, &cb));
  std::mt19937 rng(2);
  for (int i = 0; i < 2; ++i) {
    // Five bins use ten floats; sixteen fill the padding up to eight bins as well.
    Random(a->row[i], 16, &rng);
    Random(b->row[i], 16, &rng);
    for (int j = 0; j < 3; ++j) Random(ca->row[i][j], 16, &rng), Random(cb->row[i][j], 16, &rng);
  }
  complex_vector_fill(acc, 1.0f, -1.0f);
  // Neither factor is conjugated here, unlike in the cross smoothing further down.
  bin_accumulate_dot(acc, a, b);
  complex_matrix_fill(y, 0.5f, 0.0f);
  bin_accumulate_columns(y, ca, cb);
  for (int k = 0; k < 5; ++k) {
    cf want =
        cf(1.0f, -1.0f) + C(a->row[0], k) * C(b->row[0], k) + C(a->row[1], k) * C(b->row[1], k);
    EXPECT_NEAR(0.0f, std::abs(want - C(acc->data, k)), 1e-5f);
    for (int i = 0; i < 3; ++i) {
      // Starts from the 0.5 that y was filled with, then sums over the first cube index for a
      // fixed second index i.
      cf col = 0.5f;
      for (int r = 0; r < 2; ++r) col += C(ca->row[r][i], k) * C(cb->row[r][i], k);
      EXPECT_NEAR(0.0f, std::abs(col - C(y->row[i], k)), 1e-5f);
    }
  }
  // Cross smoothing with per-bin weights: P[i][j] := s P + w x_i conj(y_j).
  float_vector *s, *w;
  ASSERT_EQ(kFeOk, float_vector_create(5, false, &s));
  ASSERT_EQ(kFeOk, float_vector_create(5, false, &w));
  float_vector_fill(s, 0.5f);
  float_vector_fill(w, 2.0f);
  complex_cube* p = nullptr;
  ASSERT_EQ(kFeOk, complex_cube_create(2, 2, 5, false, &p));
  complex_cube_fill(p, 1.0f, 1.0f);
  bin_smooth_cross(p, s, w, a, b);
  // The element at row 1, column 0 is off the diagonal, so swapped inputs or a conjugate on the
  // wrong factor would change the result.
  cf want = 0.5f * cf(1, 1) + 2.0f * C(a->row[1], 3) * std::conj(C(b->row[0], 3));
  EXPECT_NEAR(0.0f, std::abs(want - C(p->row[1][0], 3)), 1e-5f);
  for (auto* m : {a, b, y}) complex_matrix_free(m);
  for (auto* c : {ca, cb, p}) complex_cube_free(c);
  complex_vector_free(acc);
  float_vector_free(s);
  float_vector_free(w);
}

}  // namespace
}  // namespace redezur
