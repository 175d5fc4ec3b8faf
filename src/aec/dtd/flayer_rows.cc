/*
 * Sets up and releases padded float rows inside records that others own. Storage is one zeroed
 * block, and rows are reached through a pointer array, so they can be bound elsewhere or reordered
 * without moving samples.
 */
#include "aec/dtd/flayer_rows.h"

#include <cstdlib>
#include <cstring>

#include "aec/dtd/flayer_codes.h"

namespace redezur {
namespace aec {

int fl_vector_create(int32_t len, bool view, fl_vector* out) {
  *out = fl_vector{len, fl_padded(len) / 4, nullptr, nullptr};
  if (view || len <= 0) return kFlOk;
  out->storage = static_cast<float*>(std::calloc(static_cast<size_t>(fl_padded(len)), 4));
  if (out->storage == nullptr) return kFlNoMemory;
  out->data = out->storage;
  return kFlOk;
}

void fl_vector_free(fl_vector* v) {
  std::free(v->storage);
  *v = fl_vector{0, 0, nullptr, nullptr};
}

// A length of 5 pads to 8 floats, so 3 rows take 24 floats and start at 0, 8 and 16. A view still
// gets its pointer array, with null rows until fl_matrix_bind.
int fl_matrix_create(int32_t rows, int32_t len, bool view, fl_matrix* out) {
  *out = fl_matrix{rows, len, fl_padded(len) / 4, nullptr, nullptr};
  if (rows <= 0) return kFlOk;
  out->row = static_cast<float**>(std::calloc(static_cast<size_t>(rows), sizeof(float*)));
  if (out->row == nullptr) return kFlNoMemory;
  if (view || len <= 0) return kFlOk;
  out->storage = static_cast<float*>(
      std::calloc(static_cast<size_t>(rows) * static_cast<size_t>(fl_padded(len)), 4));
  if (out->storage == nullptr) {
    std::free(out->row);
    out->row = nullptr;
    return kFlNoMemory;
  }
  fl_matrix_bind(out, out->storage);
  return kFlOk;
}

void fl_matrix_free(fl_matrix* m) {
  std::free(m->storage);
  std::free(m->row);
  *m = fl_matrix{0, 0, 0, nullptr, nullptr};
}

void fl_matrix_bind(fl_matrix* m, float* base) {
  for (int32_t r = 0; r < m->rows; ++r) m->row[r] = base + static_cast<int64_t>(r) * m->groups * 4;
}

void fl_matrix_zero(fl_matrix* m) {
  for (int32_t r = 0; r < m->rows; ++r) {
    // Clears the padding too, 16 bytes per group of four floats, and skips rows not bound yet.
    if (m->row[r] != nullptr) std::memset(m->row[r], 0, static_cast<size_t>(m->groups) * 16);
  }
}

// Only pointers move: rows A, B, C become B, C, A. storage keeps the block's base, so freeing
// still works afterwards.
void fl_matrix_rotate_up(fl_matrix* m) {
  if (m->rows < 2) return;
  float* first = m->row[0];
  std::memmove(m->row, m->row + 1, static_cast<size_t>(m->rows - 1) * sizeof(float*));
  m->row[m->rows - 1] = first;
}

}  // namespace aec
}  // namespace redezur
