#ifndef REDEZUR_AEC_DTD_FLAYER_ROWS_H
#define REDEZUR_AEC_DTD_FLAYER_ROWS_H

#include <cstdint>

#include "aec/common/spectral_arrays.h"

namespace redezur {
namespace aec {

// The front end's padded float rows (a length of n occupies 4 * ceil(n / 4)
// floats), held here inside the layer records rather than on their own:
// these calls set up and release a record in place. A view has no storage;
// its data or row pointers are bound onto other memory.
using fl_vector = float_vector;
using fl_matrix = float_matrix;

inline int32_t fl_padded(int32_t len) { return len > 0 ? 4 * ((len + 3) / 4) : 0; }

// 0, or -95 when storage cannot be had; views get no storage.
int fl_vector_create(int32_t len, bool view, fl_vector* out);
void fl_vector_free(fl_vector* v);
int fl_matrix_create(int32_t rows, int32_t len, bool view, fl_matrix* out);
void fl_matrix_free(fl_matrix* m);
// Binds the rows of a view onto memory with a stride of the padded length.
void fl_matrix_bind(fl_matrix* m, float* base);
void fl_matrix_zero(fl_matrix* m);
// Rotates the row order up by one: the first row's storage becomes the last.
void fl_matrix_rotate_up(fl_matrix* m);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_ROWS_H
