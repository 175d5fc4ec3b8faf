/*
 * Checks the per-bin complex matrix routines against plain std::complex arithmetic in double. A
 * cube holds one small matrix per frequency bin and a matrix holds one vector per bin, both as
 * float rows with real and imaginary parts interleaved. The tests fill these through At and Set or
 * directly, run a routine over all bins in one call, and then rebuild the expected result bin by
 * bin. Inverses are judged by multiplying back to the identity, and random input comes from fixed
 * seeds so that a failure repeats.
 */
#include "aec/common/bin_matrix_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "aec/common/fe_codes.h"

namespace redezur {
namespace {

using cd = std::complex<double>;

// Bin k sits at floats 2k and 2k + 1 of row[i][j], so bin 5 is read from indices 10 and 11. The
// tests below use those raw indices directly in places.
cd At(const complex_cube* c, int i, int j, int k) {
  return {c->row[i][j][2 * k], c->row[i][j][2 * k + 1]};
}
void Set(complex_cube* c, int i, int j, int k, cd v) {
  c->row[i][j][2 * k] = static_cast<float>(v.real());
  c->row[i][j][2 * k + 1] = static_cast<float>(v.imag());
}

// Owns one cube for the length of a test and frees it on scope exit. EXPECT is used because the
// fatal ASSERT macros return from the function and cannot be used in a constructor. Copying a Cube
// would free the same cube twice.
struct Cube {
  Cube(int d0, int d1, int len) { EXPECT_EQ(kFeOk, complex_cube_create(d0, d1, len, false, &c)); }
  ~Cube() { complex_cube_free(c); }
  complex_cube* c = nullptr;
};
struct Matrix {
  Matrix(int rows, int len) { EXPECT_EQ(kFeOk, complex_matrix_create(rows, len, false, &m)); }
  ~Matrix() { complex_matrix_free(m); }
  complex_matrix* m = nullptr;
};

// Per bin k a random Hermitian positive definite n x n matrix.
void RandomHermitian(complex_cube* c, std::mt19937* rng) {
  std::normal_distribution<double> g;
  const int n = c->d0;
  for (int k = 0; k < c->len; ++k) {
    // B times its conjugate transpose is Hermitian with no negative eigenvalue. The 0.5 added on
    // the diagonal lifts them all to at least 0.5, so the matrix stays well away from singular.
    std::vector<cd> b(n * n);
    for (cd& v : b) v = cd(g(*rng), g(*rng));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        cd s = i == j ? cd(0.5, 0) : cd(0, 0);
        for (int l = 0; l < n; ++l) s += b[i * n + l] * std::conj(b[j * n + l]);
        Set(c, i, j, k, s);
      }
    }
  }
}

TEST(BinMatrixOpsTest, Inverse2x2) {
  Cube p(2, 2, 6), inv(2, 2, 6);
  std::mt19937 rng(1);
  RandomHermitian(p.c, &rng);
  // bin 4: identity; bin 5: singular
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      Set(p.c, i, j, 4, i == j ? 1.0 : 0.0);
      Set(p.c, i, j, 5, 1.0);
    }
  }
  bin_inverse_2x2(inv.c, p.c, 0.0f);
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) {
        cd s = 0;
        for (int l = 0; l < 2; ++l) s += At(p.c, i, l, k) * At(inv.c, l, j, k);
        EXPECT_NEAR(i == j ? 1.0 : 0.0, std::abs(s), 1e-4) << k;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(i == j ? 1.0 : 0.0, std::abs(At(inv.c, i, j, 4)), 1e-5);
  }
  // Bin 5 is all ones, so its determinant is 1 * 1 - 1 * 1 = 0 and its inverse exists only with a
  // nonzero third argument. The result must then be finite but large.
  bin_inverse_2x2(inv.c, p.c, 1e-5f);
  EXPECT_TRUE(std::isfinite(inv.c->row[0][0][10]));
  EXPECT_GT(inv.c->row[0][0][10], 1e4f);

  // The exact variant falls back to diag(1 / (p00 + eps), 0) where it is not finite.
  bin_inverse_2x2_two_ref(inv.c, p.c, 0.0f);
  EXPECT_EQ(1.0f, inv.c->row[0][0][10]);
  EXPECT_EQ(0.0f, inv.c->row[1][1][10]);
  EXPECT_EQ(0.0f, inv.c->row[0][1][10]);
  EXPECT_EQ(0.0f, inv.c->row[1][0][11]);
  EXPECT_FLOAT_EQ(1.0f, inv.c->row[1][1][8]);  // identity bin untouched by the fallback
}

TEST(BinMatrixOpsTest, RankOneUpdateGivesTheInverseOfTheSmoothedMatrix) {
  const int n = 3, bins = 5;
  Cube r(n, n, bins), a(n, n, bins);
  Matrix x(n, bins), k(n, bins);
  std::mt19937 rng(2);
  RandomHermitian(r.c, &rng);
  std::normal_distribution<double> g;
  for (int i = 0; i < n; ++i) {
    for (int b = 0; b < 2 * bins; ++b) x.m->row[i][b] = static_cast<float>(g(rng));
  }
  // a := inverse of r by Gauss-Jordan, per bin, in double
  for (int b = 0; b < bins; ++b) {
    // Each row holds R on the left and the identity on the right, 2n values wide. Once the left
    // half is reduced to the identity, the right half is the inverse.
    std::vector<cd> m(n * 2 * n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) m[i * 2 * n + j] = At(r.c, i, j, b);
      m[i * 2 * n + n + i] = 1.0;
    }
    for (int c = 0; c < n; ++c) {
      // No row exchange is needed, because the pivots of a positive definite matrix are positive.
      // The pivot is copied first, since the division overwrites it with 1 at j = c. The factor f
      // below is copied for the same reason.
      cd piv = m[c * 2 * n + c];
      for (int j = 0; j < 2 * n; ++j) m[c * 2 * n + j] /= piv;
      for (int i = 0; i < n; ++i) {
        if (i == c) continue;
        cd f = m[i * 2 * n + c];
        for (int j = 0; j < 2 * n; ++j) m[i * 2 * n + j] -= f * m[c * 2 * n + j];
      }
    }
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) Set(a.c, i, j, b, m[i * 2 * n + n + j]);
    }
  }
  const float alpha = 0.25f, beta = 0.75f;
  // The call replaces A in place, while r.c keeps the original R from which the check below builds
  // the smoothed matrix.
  bin_rank_one_inverse_update(a.c, x.m, alpha, beta, k.m);
  // (alpha R + beta x x^H) A = I
  for (int b = 0; b < bins; ++b) {
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        cd s = 0;
        for (int l = 0; l < n; ++l) {
          cd xi(x.m->row[i][2 * b], x.m->row[i][2 * b + 1]);
          cd xl(x.m->row[l][2 * b], x.m->row[l][2 * b + 1]);
          cd m = static_cast<double>(alpha) * At(r.c, i, l, b) +
                 static_cast<double>(beta) * xi * std::conj(xl);
          s += m * At(a.c, l, j, b);
        }
        EXPECT_NEAR(i == j ? 1.0 : 0.0, std::abs(s), 2e-3) << b << " " << i << j;
      }
      EXPECT_EQ(0.0f, a.c->row[i][i][2 * b + 1]);
    }
  }
}

TEST(BinMatrixOpsTest, RankOneUpdateWithZeroVectorScalesByOneOverAlpha) {
  Cube a(2, 2, 4);
  Matrix x(2, 4), k(2, 4);
  // With x zero the update reduces to A / alpha, here 100000 / 0.25 = 400000. The test counts on
  // freshly created cubes and matrices being zero, both for x and for the off-diagonal entries.
  bin_add_diagonal(a.c, 100000.0f);
  bin_rank_one_inverse_update(a.c, x.m, 0.25f, 0.75f, k.m);
  for (int b = 0; b < 4; ++b) {
    EXPECT_NEAR(400000.0, a.c->row[0][0][2 * b], 400000.0 * 2e-5);
    EXPECT_NEAR(400000.0, a.c->row[1][1][2 * b], 400000.0 * 2e-5);
    EXPECT_EQ(0.0f, a.c->row[0][1][2 * b]);
  }
}

TEST(BinMatrixOpsTest, SmoothingIsHermitianAndTraceLimitRescales) {
  Cube p(2, 2, 4);
  Matrix x(2, 4);
  for (int i = 0; i < 2; ++i) {
    // Eight floats are four bins. Magnitudes grow with the bin index, so the traces rise from bin
    // to bin, which the limit chosen further down depends on.
    for (int b = 0; b < 8; ++b) x.m->row[i][b] = 1.0f + i + 0.5f * b;
  }
  bin_smooth_outer(p.c, 0.25f, 0.75f, x.m);
  bin_smooth_outer(p.c, 0.25f, 0.75f, x.m);  // 0.75 * 1.25 of the outer product
  for (int b = 0; b < 4; ++b) {
    cd x0(x.m->row[0][2 * b], x.m->row[0][2 * b + 1]);
    cd x1(x.m->row[1][2 * b], x.m->row[1][2 * b + 1]);
    cd want = 0.9375 * x0 * std::conj(x1);
    EXPECT_NEAR(want.real(), At(p.c, 0, 1, b).real(), 1e-4);
    EXPECT_NEAR(want.imag(), At(p.c, 0, 1, b).imag(), 1e-4);
    EXPECT_EQ(At(p.c, 0, 1, b), std::conj(At(p.c, 1, 0, b)));
    EXPECT_EQ(0.0f, p.c->row[0][0][2 * b + 1]);
    EXPECT_NEAR(0.9375 * std::norm(x0), At(p.c, 0, 0, b).real(), 1e-4);
  }
  float_vector* tr = nullptr;
  ASSERT_EQ(kFeOk, float_vector_create(4, false, &tr));
  // The traces must be taken before bin_trace_limit rescales p, because they supply both the limit
  // and the expected value for bin 3.
  bin_trace(tr, p.c);
  // Bin 1 has trace 0.9375 * 31.5, about 29.5, and bin 2 has 0.9375 * 57.5, about 53.9. The limit
  // of about 41.7 therefore leaves bin 1 bit for bit as it was and scales bin 3 by 0.01.
  const float limit = (tr->data[1] + tr->data[2]) / 2;  // bins 2 and 3 exceed it
  float before01 = p.c->row[0][1][2];
  float before23 = p.c->row[0][1][6];
  bin_trace_limit(p.c, limit, 0.01f);
  EXPECT_EQ(before01, p.c->row[0][1][2]);
  EXPECT_FLOAT_EQ(before23 * 0.01f, p.c->row[0][1][6]);
  EXPECT_FLOAT_EQ(p.c->row[0][1][6], p.c->row[1][0][6]);
  EXPECT_FLOAT_EQ(tr->data[3] * 0.01f, bin_trace_at(p.c, 3));
  float_vector_free(tr);
}

TEST(BinMatrixOpsTest, ProductsMatchComplexArithmetic) {
  Cube a(2, 3, 5), b(3, 2, 5), q(2, 2, 5);
  Matrix x(3, 5), y(2, 5);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  auto fill = [&](float* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = u(rng);
  };
  // a is 2 x 3 and b is 3 x 2, hence the swapped indices. Unequal dimensions make a mix-up of rows
  // and columns show in the products.
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) fill(a.c->row[i][j], 16), fill(b.c->row[j][i], 16);
  }
  for (int j = 0; j < 3; ++j) fill(x.m->row[j], 16);
  bin_mat_mul(q.c, a.c, b.c);
  bin_mat_vec(y.m, a.c, x.m);
  for (int k = 0; k < 5; ++k) {
    for (int i = 0; i < 2; ++i) {
      cd yv = 0;
      for (int l = 0; l < 3; ++l)
        yv += At(a.c, i, l, k) * cd(x.m->row[l][2 * k], x.m->row[l][2 * k + 1]);
      EXPECT_NEAR(0.0, std::abs(yv - cd(y.m->row[i][2 * k], y.m->row[i][2 * k + 1])), 1e-5);
      for (int j = 0; j < 2; ++j) {
        cd s = 0;
        for (int l = 0; l < 3; ++l) s += At(a.c, i, l, k) * At(b.c, l, j, k);
        EXPECT_NEAR(0.0, std::abs(s - At(q.c, i, j, k)), 1e-5);
      }
    }
  }
}

}  // namespace
}  // namespace redezur
