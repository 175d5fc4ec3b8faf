/*
 * Checks the vector, matrix and cube containers and the arithmetic that runs over them. Lengths
 * are padded to groups of four elements, and rows are reached through pointers, which lets a row
 * rotation move pointers and a view borrow another object's rows. Most expected values are small
 * whole numbers or simple fractions, so they can be compared exactly. Each test frees what it
 * created, and a view is freed without touching its target.
 */
#include "aec/common/spectral_arrays.h"

#include <gtest/gtest.h>

#include <vector>

#include "aec/common/fe_codes.h"
#include "aec/common/spectral_shifts.h"
#include "aec/common/vector_ops.h"

namespace redezur {
namespace {

TEST(SpectralArraysTest, LengthsRoundUpToGroupsOfFour) {
  // The group count is the length divided by four, rounded up: 5 gives 2 and 160 gives 40. Zero
  // and negative lengths are not errors; they create an empty vector. A group is four floats,
  // hence 16 bytes.
  struct Case {
    int len, groups;
  } cases[] = {{5, 2}, {4, 1}, {1, 1}, {0, 0}, {-3, 0}, {160, 40}};
  for (const Case& c : cases) {
    float_vector* v = nullptr;
    ASSERT_EQ(kFeOk, float_vector_create(c.len, false, &v));
    EXPECT_EQ(c.groups, v->groups) << c.len;
    EXPECT_EQ(16 * c.groups, float_vector_bytes(v));
    for (int k = 0; k < 4 * c.groups; ++k) ASSERT_EQ(0.0f, v->data[k]);
    float_vector_free(v);
  }
  float_matrix* m = nullptr;
  ASSERT_EQ(kFeOk, float_matrix_create(3, 5, false, &m));
  EXPECT_EQ(24, float_matrix_floats(m));
  EXPECT_EQ(m->row[0] + 8, m->row[1]);
  float_matrix_free(m);
}

TEST(SpectralArraysTest, SumIgnoresWhatThePaddingHeld) {
  float_vector* v = nullptr;
  ASSERT_EQ(kFeOk, float_vector_create(5, false, &v));
  // Writes past the five real elements into the padding. The sum must be 1 + 2 + 3 + 4 + 5 = 15,
  // so the 1000s may not leak in.
  for (int k = 0; k < 8; ++k) v->data[k] = k < 5 ? 1.0f + k : 1000.0f;
  EXPECT_EQ(15.0f, fv_sum(v));
  complex_matrix* c = nullptr;
  ASSERT_EQ(kFeOk, complex_matrix_create(1, 3, false, &c));
  for (int k = 0; k < 8; ++k) c->row[0][k] = k < 6 ? 1.0f : 50.0f;  // three of (1, 1)
  EXPECT_EQ(6.0f, cm_row_energy(c, 0));
  float_vector_free(v);
  complex_matrix_free(c);
}

TEST(SpectralArraysTest, RowRotationMovesStorageAndInsertsTheVector) {
  float_matrix* m = nullptr;
  float_vector* in = nullptr;
  ASSERT_EQ(kFeOk, float_matrix_create(3, 4, false, &m));
  ASSERT_EQ(kFeOk, float_vector_create(4, false, &in));
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 4; ++k) m->row[i][k] = 10.0f * i + k;
  }
  float_vector_fill(in, 7.0f);
  float* first = m->row[0];
  float* second = m->row[1];
  // Row 0's storage becomes the last row and is overwritten with the vector, while the others move
  // up by pointer. Old row 2, starting at 20, is now row 1.
  float_matrix_rotate(m, kRotateRowsUp, in);
  EXPECT_EQ(first, m->row[2]);
  EXPECT_EQ(second, m->row[0]);
  EXPECT_EQ(7.0f, m->row[2][3]);
  EXPECT_EQ(20.0f, m->row[1][0]);
  // Undoes the pointer move, but the storage that returns to the front is cleared, so the 7s are
  // gone and the original row 0 is not restored.
  float_matrix_rotate(m, kRotateRowsDown, nullptr);  // zeros go to the first row
  EXPECT_EQ(first, m->row[0]);
  EXPECT_EQ(0.0f, m->row[0][0]);
  float_matrix_rotate(m, kRotateElementsLeft, nullptr);
  EXPECT_EQ(11.0f, m->row[1][0]);  // 10, 11, 12, 13 shifted left
  EXPECT_EQ(0.0f, m->row[1][3]);
  float_vector_free(in);
  float_matrix_free(m);
}

TEST(SpectralArraysTest, CubeRotationsAlongEachAxis) {
  complex_cube* c = nullptr;
  complex_matrix* ins = nullptr;
  ASSERT_EQ(kFeOk, complex_cube_create(3, 2, 4, false, &c));
  // One insert matrix serves all the axes: a D1 shift replaces 3 x 4 elements, a D0 shift 2 x 4
  // and an element shift 3 x 2.
  ASSERT_EQ(kFeOk, complex_matrix_create(3, 4, false, &ins));
  // Encodes the position in the real part, so 211 is element 1 of row 1 in slab 2. It has to run
  // before each case because a rotation changes the cube in place.
  auto tag = [&]() {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) {
        for (int k = 0; k < 4; ++k) c->row[i][j][2 * k] = 100.0f * i + 10.0f * j + k;
      }
    }
  };
  complex_matrix_fill(ins, -1.0f, -2.0f);
  struct Case {
    int type;
    int i, j, k;      // where to look afterwards
    float expect_re;  // what is there
  } cases[] = {
      {kCubeD1Up, 0, 0, 0, 10.0f},          {kCubeD1Up, 2, 1, 3, -1.0f},
      {kCubeD1Down, 1, 1, 0, 100.0f},       {kCubeD1Down, 1, 0, 2, -1.0f},
      {kCubeD0Up, 0, 1, 1, 111.0f},         {kCubeD0Up, 2, 1, 1, -1.0f},
      {kCubeD0Down, 1, 0, 0, 0.0f},         {kCubeD0Down, 0, 1, 3, -1.0f},
      {kCubeElementsLeft, 2, 1, 0, 211.0f}, {kCubeElementsLeft, 1, 0, 3, -1.0f},
      {kCubeElementsRight, 0, 1, 1, 10.0f}, {kCubeElementsRight, 2, 0, 0, -1.0f},
  };
  for (const Case& cs : cases) {
    tag();
    complex_cube_rotate(c, cs.type, ins);
    EXPECT_EQ(cs.expect_re, c->row[cs.i][cs.j][2 * cs.k]) << "type " << cs.type;
  }
  complex_cube_rotate(c, kCubeD0Up, nullptr);
  EXPECT_EQ(0.0f, c->row[2][0][0]);
  complex_matrix_free(ins);
  complex_cube_free(c);
}

TEST(SpectralArraysTest, ViewsShareTheirTargetsMemory) {
  complex_cube* c = nullptr;
  complex_matrix* plane = nullptr;
  complex_vector* v = nullptr;
  ASSERT_EQ(kFeOk, complex_cube_create(2, 3, 4, false, &c));
  ASSERT_EQ(kFeOk, complex_matrix_create(2, 4, true, &plane));
  ASSERT_EQ(kFeOk, complex_vector_create(2, false, &v));
  EXPECT_EQ(nullptr, plane->storage);
  complex_cube_view_plane_col(plane, c, 1);
  plane->row[1][2] = 5.0f;
  EXPECT_EQ(5.0f, c->row[1][1][2]);
  // Unlike the view, v has storage of its own and receives a copy. It takes element 1 of row 1
  // from each slab, so slab 1's real part, the 5 written through the view, lands at data[2].
  complex_cube_gather_element(v, c, 1, 1);
  EXPECT_EQ(5.0f, v->data[2]);
  complex_cube_view_plane_row(plane, c, 0);
  EXPECT_EQ(c->row[0][1], plane->row[1]);
  complex_matrix_free(plane);  // a view: the cube keeps its rows
  complex_cube_fill(c, 1.0f, 2.0f);
  EXPECT_EQ(2.0f, c->row[1][2][7]);
  complex_vector_free(v);
  complex_cube_free(c);
}

TEST(SpectralArraysTest, EmphasisFiltersInvertEachOtherAcrossCalls) {
  std::vector<float> x = {1, -2, 3, 0.5f, 4, -1, 2, 2}, y(8), z(8);
  float pre = 0.0f, de = 0.0f;
  for (int half = 0; half < 2; ++half) {
    std::vector<float> part(x.begin() + 4 * half, x.begin() + 4 * half + 4);
    // The output overwrites part, so the last raw sample would be lost if the call did not return
    // it. The next half needs it: y[4] = 4 - 0.9 x 0.5 = 3.55. De-emphasis carries its last output
    // sample instead.
    EXPECT_EQ(x[4 * half + 3], pre_emphasis(part.data(), part.data(), 4, 0.9f, pre));  // in place
    pre = x[4 * half + 3];
    std::copy(part.begin(), part.end(), y.begin() + 4 * half);
    de = de_emphasis(z.data() + 4 * half, part.data(), 4, 0.9f, de);
  }
  EXPECT_FLOAT_EQ(-2.0f - 0.9f * 1.0f, y[1]);
  EXPECT_FLOAT_EQ(4.0f - 0.9f * 0.5f, y[4]);  // x[-1] from the previous call
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(x[i], z[i], 1e-5f) << i;
}

TEST(SpectralArraysTest, ElementWiseFamilies) {
  float_vector *a, *b, *d, *out;
  complex_vector* z;
  ASSERT_EQ(kFeOk, float_vector_create(3, false, &a));
  ASSERT_EQ(kFeOk, float_vector_create(3, false, &b));
  ASSERT_EQ(kFeOk, float_vector_create(3, false, &d));
  ASSERT_EQ(kFeOk, float_vector_create(3, false, &out));
  ASSERT_EQ(kFeOk, complex_vector_create(3, false, &z));
  // Gives a = 1, 2, 3, b = 2 throughout, d = 0, 0.5, 1 and z = 3 + 4i, whose squared magnitude is
  // 25. The results below are then 3, 2, 8, 16.5 and 0.25 in turn.
  for (int k = 0; k < 3; ++k) {
    a->data[k] = 1.0f + k;
    b->data[k] = 2.0f;
    d->data[k] = 0.5f * k;
    z->data[2 * k] = 3.0f;
    z->data[2 * k + 1] = 4.0f;
  }
  fv_muladd(out, a, b, d);
  EXPECT_EQ(2.0f + 2.0f * 0.5f, out->data[1]);
  fv_blend(out, a, d, b, nullptr);  // a + d (b - a)
  EXPECT_EQ(3.0f + 1.0f * (2.0f - 3.0f), out->data[2]);
  fv_blend(out, a, d, b, b);  // b d + a b
  EXPECT_EQ(2.0f * 1.0f + 3.0f * 2.0f, out->data[2]);
  fv_add_mag2(out, a, b, d, z);
  EXPECT_EQ(2.0f * 2.0f + 0.5f * 25.0f, out->data[1]);
  fv_recip_offset(out, a, 1.0f);
  EXPECT_NEAR(0.25f, out->data[2], 1e-5f);
  float_vector_free(a);
  float_vector_free(b);
  float_vector_free(d);
  float_vector_free(out);
  complex_vector_free(z);
}

}  // namespace
}  // namespace redezur
