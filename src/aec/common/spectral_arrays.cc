/*
 * Allocates, binds, fills and copies the padded float and complex arrays that hold spectra. An
 * owning record has one zeroed, 16-byte aligned block plus pointers into it, and element access
 * goes through those pointers, so owned and borrowed memory look alike to the loops. Views start
 * with null pointers and must be bound before use; afterwards they share the source's memory and
 * must not outlive it. Freeing a record releases its own block and pointer tables, never memory it
 * was bound to. Apart from creation and the null checks in the free functions, shapes and pointers
 * are not checked.
 */
#include "aec/common/spectral_arrays.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "aec/common/fe_codes.h"

namespace redezur {
namespace {

float* AllocFloats(size_t count) {
  // An empty array still gets one group, so a null return means failure and nothing else.
  if (count == 0) count = 4;
  void* p = nullptr;
  if (posix_memalign(&p, 16, count * sizeof(float)) != 0) return nullptr;
  // posix_memalign does not clear memory, and the padding has to start at zero.
  std::memset(p, 0, count * sizeof(float));
  return static_cast<float*>(p);
}

template <typename T>
T* AllocZeroed(size_t count) {
  // calloc may return null for a count of zero, which the callers would take for lack of memory.
  if (count == 0) count = 1;
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// Shared by the real and complex families: floats per element.
template <typename M>
int MatrixCreate(int32_t rows, int32_t len, bool view, int per, M** out) {
  *out = nullptr;
  M* m = AllocZeroed<M>(1);
  if (m == nullptr) return kFeNoMemory;
  // A negative row count becomes zero, so the size computations and row loops below never see it.
  m->rows = rows < 0 ? 0 : rows;
  m->len = len;
  m->groups = spectral_groups(len);
  m->row = AllocZeroed<float*>(static_cast<size_t>(m->rows));
  if (m->row == nullptr) {
    std::free(m);
    return kFeNoMemory;
  }
  if (!view) {
    // Whole groups keep each row on a 16-byte boundary. A complex row of len 5 has 2 groups, so
    // its stride is 2 * 4 * 2 = 16 floats, 10 used and 6 padding.
    size_t stride = static_cast<size_t>(m->groups) * 4 * per;
    m->storage = AllocFloats(stride * m->rows);
    if (m->storage == nullptr) {
      std::free(m->row);
      std::free(m);
      return kFeNoMemory;
    }
    for (int32_t i = 0; i < m->rows; ++i) m->row[i] = m->storage + stride * i;
  }
  *out = m;
  return kFeOk;
}

template <typename M>
void MatrixFree(M* m) {
  if (m == nullptr) return;
  // The rows lie inside the one storage block and are not freed singly. In a view storage is null,
  // so this does nothing and the bound memory survives.
  std::free(m->storage);
  std::free(m->row);
  std::free(m);
}

template <typename V>
int VectorCreate(int32_t len, bool view, int per, V** out) {
  *out = nullptr;
  V* v = AllocZeroed<V>(1);
  if (v == nullptr) return kFeNoMemory;
  v->len = len;
  v->groups = spectral_groups(len);
  if (!view) {
    v->storage = AllocFloats(static_cast<size_t>(v->groups) * 4 * per);
    if (v->storage == nullptr) {
      std::free(v);
      return kFeNoMemory;
    }
    // In a view data stays null until one of the bind functions sets it.
    v->data = v->storage;
  }
  *out = v;
  return kFeOk;
}

void FillPairs(float* p, size_t count, float re, float im) {
  for (size_t k = 0; k < count; ++k) {
    p[2 * k] = re;
    p[2 * k + 1] = im;
  }
}

size_t ComplexRowFloats(int32_t groups) { return static_cast<size_t>(groups) * 8; }

}  // namespace

// Rounds up to whole groups of four: len 4 gives 1, len 5 gives 2, and zero or negative lengths
// give 0.
int32_t spectral_groups(int32_t len) { return len <= 0 ? 0 : (len + 3) / 4; }

int float_vector_create(int32_t len, bool view, float_vector** out) {
  return VectorCreate(len, view, 1, out);
}
int complex_vector_create(int32_t len, bool view, complex_vector** out) {
  return VectorCreate(len, view, 2, out);
}
int float_matrix_create(int32_t rows, int32_t len, bool view, float_matrix** out) {
  return MatrixCreate(rows, len, view, 1, out);
}
int complex_matrix_create(int32_t rows, int32_t len, bool view, complex_matrix** out) {
  return MatrixCreate(rows, len, view, 2, out);
}

int complex_cube_create(int32_t d0, int32_t d1, int32_t len, bool view, complex_cube** out) {
  *out = nullptr;
  complex_cube* c = AllocZeroed<complex_cube>(1);
  if (c == nullptr) return kFeNoMemory;
  c->d0 = d0 < 0 ? 0 : d0;
  c->d1 = d1 < 0 ? 0 : d1;
  c->len = len;
  c->groups = spectral_groups(len);
  // The pointer tables are built for views too, one per d0 index. Once an allocation fails, ok
  // stops the remaining steps.
  c->row = AllocZeroed<float**>(static_cast<size_t>(c->d0));
  bool ok = c->row != nullptr;
  for (int32_t i = 0; ok && i < c->d0; ++i) {
    c->row[i] = AllocZeroed<float*>(static_cast<size_t>(c->d1));
    ok = c->row[i] != nullptr;
  }
  if (ok && !view) {
    size_t stride = ComplexRowFloats(c->groups);
    c->storage = AllocFloats(stride * c->d0 * c->d1);
    ok = c->storage != nullptr;
    for (int32_t i = 0; ok && i < c->d0; ++i) {
      // Rows are laid out plane by plane. With d0 = 2, d1 = 3 and a stride of 8 floats, row [1][2]
      // starts at (1 * 3 + 2) * 8 = 40 of 48.
      for (int32_t j = 0; j < c->d1; ++j) c->row[i][j] = c->storage + stride * (i * c->d1 + j);
    }
  }
  if (!ok) {
    // Works on a half-built cube because entries not yet reached are still null from the zeroed
    // allocation.
    complex_cube_free(c);
    return kFeNoMemory;
  }
  *out = c;
  return kFeOk;
}

void float_vector_free(float_vector* v) {
  if (v == nullptr) return;
  std::free(v->storage);
  std::free(v);
}
void complex_vector_free(complex_vector* v) {
  if (v == nullptr) return;
  std::free(v->storage);
  std::free(v);
}
void float_matrix_free(float_matrix* m) { MatrixFree(m); }
void complex_matrix_free(complex_matrix* m) { MatrixFree(m); }
void complex_cube_free(complex_cube* c) {
  if (c == nullptr) return;
  if (c->row != nullptr) {
    for (int32_t i = 0; i < c->d0; ++i) std::free(c->row[i]);
  }
  std::free(c->row);
  std::free(c->storage);
  std::free(c);
}

// A group is four floats of four bytes, so padding counts: len 5 gives 32 bytes.
int32_t float_vector_bytes(const float_vector* v) { return 16 * v->groups; }
int32_t float_matrix_floats(const float_matrix* m) { return m->rows * m->groups * 4; }

// The vector's own block is freed first, so data must not point into it. Ownership of data stays
// with the caller, since storage remains null.
void float_vector_bind(float_vector* v, float* data) {
  std::free(v->storage);
  v->storage = nullptr;
  v->data = data;
}
void complex_vector_bind(complex_vector* v, float* data) {
  std::free(v->storage);
  v->storage = nullptr;
  v->data = data;
}
void float_vector_view_row(float_vector* v, const float_matrix* m, int32_t i) {
  float_vector_bind(v, m->row[i]);
}
void complex_vector_view_row(complex_vector* v, const complex_matrix* m, int32_t i) {
  complex_vector_bind(v, m->row[i]);
}
// Copies row pointers, not values, and src needs at least index + dst->rows rows. If src's row
// pointers are later rotated, dst keeps the memory it was given here.
void float_matrix_view_rows(float_matrix* dst, const float_matrix* src, int32_t index) {
  for (int32_t i = 0; i < dst->rows; ++i) dst->row[i] = src->row[index + i];
}
void complex_matrix_view_rows(complex_matrix* dst, const complex_matrix* src, int32_t index) {
  for (int32_t i = 0; i < dst->rows; ++i) dst->row[i] = src->row[index + i];
}
// The row count comes from src, so dst needs at least offset + src->rows rows. Calls with
// different offsets can gather rows of several matrices in one table.
void complex_matrix_copy_row_pointers(complex_matrix* dst, const complex_matrix* src,
                                      int32_t offset) {
  for (int32_t i = 0; i < src->rows; ++i) dst->row[offset + i] = src->row[i];
}
void float_matrix_bind_external(float_matrix* m, float* memory) {
  // Every row pointer is replaced right after the old block goes, so none is left pointing into
  // it.
  float_matrix_drop_storage(m);
  for (int32_t i = 0; i < m->rows; ++i) m->row[i] = memory + static_cast<size_t>(i) * m->groups * 4;
}
void complex_cube_view_plane_col(complex_matrix* m, const complex_cube* c, int32_t col) {
  for (int32_t i = 0; i < m->rows; ++i) m->row[i] = c->row[i][col];
}
void complex_cube_view_plane_row(complex_matrix* m, const complex_cube* c, int32_t row) {
  for (int32_t i = 0; i < m->rows; ++i) m->row[i] = c->row[row][i];
}
// Row pointers are left as they are; those into the freed block must be bound again before the
// next access.
void float_matrix_drop_storage(float_matrix* m) {
  std::free(m->storage);
  m->storage = nullptr;
}
void complex_matrix_drop_storage(complex_matrix* m) {
  std::free(m->storage);
  m->storage = nullptr;
}

void float_vector_fill(float_vector* v, float value) {
  // Runs over whole groups, so the padding takes the value as well, as in the other fills.
  for (int32_t k = 0; k < v->groups * 4; ++k) v->data[k] = value;
}
void float_matrix_fill(float_matrix* m, float value) {
  for (int32_t i = 0; i < m->rows; ++i) {
    for (int32_t k = 0; k < m->groups * 4; ++k) m->row[i][k] = value;
  }
}
void complex_vector_fill(complex_vector* v, float re, float im) {
  FillPairs(v->data, static_cast<size_t>(v->groups) * 4, re, im);
}
void complex_matrix_fill(complex_matrix* m, float re, float im) {
  for (int32_t i = 0; i < m->rows; ++i)
    FillPairs(m->row[i], static_cast<size_t>(m->groups) * 4, re, im);
}
void complex_cube_fill(complex_cube* c, float re, float im) {
  for (int32_t i = 0; i < c->d0; ++i) {
    for (int32_t j = 0; j < c->d1; ++j) {
      FillPairs(c->row[i][j], static_cast<size_t>(c->groups) * 4, re, im);
    }
  }
}
void float_vector_copy(float_vector* dst, const float_vector* src) {
  // The size comes from src with its padding, so dst needs at least as many groups. memmove allows
  // the two to overlap, as views of the same memory can.
  std::memmove(dst->data, src->data, sizeof(float) * 4 * src->groups);
}
void complex_vector_copy(complex_vector* dst, const complex_vector* src) {
  std::memmove(dst->data, src->data, sizeof(float) * ComplexRowFloats(src->groups));
}
void float_matrix_copy(float_matrix* dst, const float_matrix* src) {
  for (int32_t i = 0; i < src->rows; ++i) {
    std::memmove(dst->row[i], src->row[i], sizeof(float) * 4 * src->groups);
  }
}
void complex_matrix_copy(complex_matrix* dst, const complex_matrix* src) {
  for (int32_t i = 0; i < src->rows; ++i) {
    std::memmove(dst->row[i], src->row[i], sizeof(float) * ComplexRowFloats(src->groups));
  }
}
void float_matrix_copy_block(float_matrix* dst, const float_matrix* src, int32_t row_offset,
                             int32_t col_offset) {
  for (int32_t i = 0; i < src->rows; ++i) {
    // Copies len floats without padding, which would otherwise overwrite neighbouring columns of
    // dst. A row of len 3 at col_offset 4 writes columns 4 to 6 and leaves 7 alone.
    std::memmove(dst->row[row_offset + i] + col_offset, src->row[i], sizeof(float) * src->len);
  }
}
void complex_matrix_row_to_vector(complex_vector* dst, const complex_matrix* m, int32_t i) {
  std::memmove(dst->data, m->row[i], sizeof(float) * ComplexRowFloats(m->groups));
}
void complex_matrix_to_cube_col(complex_cube* c, int32_t col, const complex_matrix* m) {
  for (int32_t i = 0; i < m->rows; ++i) {
    // The row length comes from the cube here and the row count from m, so m's rows must hold at
    // least c->groups groups.
    std::memmove(c->row[i][col], m->row[i], sizeof(float) * ComplexRowFloats(c->groups));
  }
}
void complex_matrix_to_cube_row(complex_cube* c, int32_t row, const complex_matrix* m) {
  for (int32_t i = 0; i < m->rows; ++i) {
    std::memmove(c->row[row][i], m->row[i], sizeof(float) * ComplexRowFloats(c->groups));
  }
}
void complex_cube_scatter_element(complex_cube* c, const complex_matrix* m, int32_t col) {
  for (int32_t i = 0; i < c->d0; ++i) {
    for (int32_t j = 0; j < c->d1; ++j) {
      // Here j picks an element in m but a whole row in the cube. With col = 3, the value m[1][2]
      // at floats 4 and 5 goes to floats 6 and 7 of cube row [1][2].
      c->row[i][j][2 * col] = m->row[i][2 * j];
      c->row[i][j][2 * col + 1] = m->row[i][2 * j + 1];
    }
  }
}
void complex_cube_gather_element(complex_vector* dst, const complex_cube* c, int32_t index,
                                 int32_t col) {
  for (int32_t i = 0; i < c->d0; ++i) {
    // Index and col stay fixed while i walks the first dimension, so dst needs room for d0 values;
    // whatever lies beyond them keeps its old content.
    dst->data[2 * i] = c->row[i][index][2 * col];
    dst->data[2 * i + 1] = c->row[i][index][2 * col + 1];
  }
}

}  // namespace redezur
