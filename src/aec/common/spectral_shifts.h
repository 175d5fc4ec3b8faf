#ifndef REDEZUR_AEC_COMMON_SPECTRAL_SHIFTS_H
#define REDEZUR_AEC_COMMON_SPECTRAL_SHIFTS_H

#include "aec/common/spectral_arrays.h"

namespace redezur {

// Rotation kinds. Row and frame rotations move pointers, not samples.
enum SpectralRotate : int {
  kRotateElementsLeft = 0,   // matrix: within every row; freed: last element
  kRotateElementsRight = 1,  // freed: first element
  kRotateRowsUp = 2,         // matrix: row order; freed: last row
  kRotateRowsDown = 3,       // freed: first row
};

enum CubeRotate : int {
  kCubeD1Up = 0,  // within every [i] along d1; freed: [i][d1 - 1]
  kCubeD1Down = 1,
  kCubeD0Up = 2,  // the [i] planes; freed: [d0 - 1][*]
  kCubeD0Down = 3,
  kCubeElementsLeft = 4,  // within every row; freed: the last element
  kCubeElementsRight = 5,
};

// Rotates m and writes insert into the freed place (zeros when null): for
// element rotations insert holds one value per row, for row rotations one row.
void complex_matrix_rotate(complex_matrix* m, int type, const complex_vector* insert);
void float_matrix_rotate(float_matrix* m, int type, const float_vector* insert);
// Rotates c; insert (or zeros) fills the freed place: for types 0/1 a matrix
// of d0 rows, for 2/3 one of d1 rows, for 4/5 d0 rows of d1 values.
void complex_cube_rotate(complex_cube* c, int type, const complex_matrix* insert);
// Shifts v by one element, value entering at the front (or the end).
void float_vector_shift_in(float_vector* v, float value, bool at_front);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_SPECTRAL_SHIFTS_H
