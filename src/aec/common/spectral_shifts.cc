/*
 * Moves spectral histories along by one step and puts new values, or zeros when insert is null,
 * into the place that falls free. Steps over whole rows or planes rotate the pointer tables and
 * leave the samples where they are, while steps along a row move the floats themselves. After a
 * rotation row order no longer matches memory order, so rows must be reached through the row
 * pointers and not by offset from storage.
 */
#include "aec/common/spectral_shifts.h"

#include <cstring>

namespace redezur {
namespace {

template <typename P>
void RotatePointers(P* p, int32_t count, bool up) {
  // Up turns a, b, c into b, c, a and down into c, a, b. The pointer that drops out is reused at
  // the other end, so no row is lost or held twice.
  if (count < 2) return;
  if (up) {
    P first = p[0];
    std::memmove(p, p + 1, sizeof(P) * (count - 1));
    p[count - 1] = first;
  } else {
    P last = p[count - 1];
    std::memmove(p + 1, p, sizeof(P) * (count - 1));
    p[0] = last;
  }
}

// Shifts one row of len elements of `per` floats each; returns the freed slot.
float* ShiftElements(float* row, int32_t len, int per, bool left) {
  if (len < 1) return row;
  if (left) {
    // Works on len, not on the padded length: with len 5 and per 2, eight floats move and the slot
    // is row + 8. Padding stays untouched.
    std::memmove(row, row + per, sizeof(float) * per * (len - 1));
    return row + per * (len - 1);
  }
  std::memmove(row + per, row, sizeof(float) * per * (len - 1));
  return row;
}

void Put(float* slot, const float* src, int per) {
  for (int k = 0; k < per; ++k) slot[k] = src == nullptr ? 0.0f : src[k];
}

}  // namespace

void complex_matrix_rotate(complex_matrix* m, int type, const complex_vector* insert) {
  if (type == kRotateElementsLeft || type == kRotateElementsRight) {
    for (int32_t i = 0; i < m->rows; ++i) {
      float* slot = ShiftElements(m->row[i], m->len, 2, type == kRotateElementsLeft);
      // Row i takes element i of insert, so insert needs one element per matrix row.
      Put(slot, insert == nullptr ? nullptr : insert->data + 2 * i, 2);
    }
    return;
  }
  RotatePointers(m->row, m->rows, type == kRotateRowsUp);
  if (m->rows < 1) return;
  // This row still holds the values that dropped out; all its groups are overwritten, padding
  // included, so insert must have as many groups as m.
  float* freed = m->row[type == kRotateRowsUp ? m->rows - 1 : 0];
  size_t n = static_cast<size_t>(m->groups) * 8;
  if (insert == nullptr) {
    std::memset(freed, 0, sizeof(float) * n);
  } else {
    std::memmove(freed, insert->data, sizeof(float) * n);
  }
}

void float_matrix_rotate(float_matrix* m, int type, const float_vector* insert) {
  if (type == kRotateElementsLeft || type == kRotateElementsRight) {
    for (int32_t i = 0; i < m->rows; ++i) {
      float* slot = ShiftElements(m->row[i], m->len, 1, type == kRotateElementsLeft);
      Put(slot, insert == nullptr ? nullptr : insert->data + i, 1);
    }
    return;
  }
  RotatePointers(m->row, m->rows, type == kRotateRowsUp);
  if (m->rows < 1) return;
  float* freed = m->row[type == kRotateRowsUp ? m->rows - 1 : 0];
  size_t n = static_cast<size_t>(m->groups) * 4;
  if (insert == nullptr) {
    std::memset(freed, 0, sizeof(float) * n);
  } else {
    std::memmove(freed, insert->data, sizeof(float) * n);
  }
}

void complex_cube_rotate(complex_cube* c, int type, const complex_matrix* insert) {
  size_t n = static_cast<size_t>(c->groups) * 8;
  auto put_row = [n](float* dst, const float* src) {
    if (src == nullptr) {
      std::memset(dst, 0, sizeof(float) * n);
    } else {
      std::memmove(dst, src, sizeof(float) * n);
    }
  };
  switch (type) {
    case kCubeD1Up:
    case kCubeD1Down:
      if (c->d1 < 1) return;
      for (int32_t i = 0; i < c->d0; ++i) {
        RotatePointers(c->row[i], c->d1, type == kCubeD1Up);
        // Each plane rotates by itself and takes row i of insert, which therefore needs d0 rows.
        put_row(c->row[i][type == kCubeD1Up ? c->d1 - 1 : 0],
                insert == nullptr ? nullptr : insert->row[i]);
      }
      return;
    case kCubeD0Up:
    case kCubeD0Down: {
      if (c->d0 < 1) return;
      RotatePointers(c->row, c->d0, type == kCubeD0Up);
      // A whole plane changes place through one pointer, and its d1 rows are then refilled from
      // insert's rows 0 to d1 - 1.
      float** freed = c->row[type == kCubeD0Up ? c->d0 - 1 : 0];
      for (int32_t j = 0; j < c->d1; ++j)
        put_row(freed[j], insert == nullptr ? nullptr : insert->row[j]);
      return;
    }
    // Any other type shifts elements, to the right unless it is kCubeElementsLeft. Here insert has
    // d0 rows of d1 values, one for each cube row.
    default:
      for (int32_t i = 0; i < c->d0; ++i) {
        for (int32_t j = 0; j < c->d1; ++j) {
          float* slot = ShiftElements(c->row[i][j], c->len, 2, type == kCubeElementsLeft);
          Put(slot, insert == nullptr ? nullptr : insert->row[i] + 2 * j, 2);
        }
      }
      return;
  }
}

void float_vector_shift_in(float_vector* v, float value, bool at_front) {
  // Inserting at the front shifts right: 1, 2, 3 with value 9 becomes 9, 1, 2, and at the back 2,
  // 3, 9.
  float* slot = ShiftElements(v->data, v->len, 1, !at_front);
  *slot = value;
}

}  // namespace redezur
