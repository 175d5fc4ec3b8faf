#ifndef REDEZUR_AEC_COMMON_SPECTRAL_ARRAYS_H
#define REDEZUR_AEC_COMMON_SPECTRAL_ARRAYS_H

#include <cstdint>

namespace redezur {

// Float and complex arrays of the front end. A row of len elements is stored
// in groups of four (the last group padded, zero at creation) so every loop
// runs four lanes at a time. Complex values are interleaved (re, im) floats.
// A view owns no storage; its pointers are bound to another record's memory.

struct float_vector {
  int32_t len;
  int32_t groups;
  float* storage;
  float* data;
};

struct complex_vector {
  int32_t len;
  int32_t groups;
  float* storage;
  float* data;  // 2 floats per element
};

struct float_matrix {
  int32_t rows;
  int32_t len;
  int32_t groups;
  float* storage;
  float** row;
};

struct complex_matrix {
  int32_t rows;
  int32_t len;
  int32_t groups;
  float* storage;
  float** row;
};

// Element [i][j] is a row of len complex values.
struct complex_cube {
  int32_t d0;
  int32_t d1;
  int32_t len;
  int32_t groups;
  float* storage;
  float*** row;
};

int32_t spectral_groups(int32_t len);

// Creation: 0, or kFeNoMemory with *out left null.
int float_vector_create(int32_t len, bool view, float_vector** out);
int complex_vector_create(int32_t len, bool view, complex_vector** out);
int float_matrix_create(int32_t rows, int32_t len, bool view, float_matrix** out);
int complex_matrix_create(int32_t rows, int32_t len, bool view, complex_matrix** out);
int complex_cube_create(int32_t d0, int32_t d1, int32_t len, bool view, complex_cube** out);
void float_vector_free(float_vector* v);
void complex_vector_free(complex_vector* v);
void float_matrix_free(float_matrix* m);
void complex_matrix_free(complex_matrix* m);
void complex_cube_free(complex_cube* c);

// Accessors.
int32_t float_vector_bytes(const float_vector* v);   // 16 x groups
int32_t float_matrix_floats(const float_matrix* m);  // rows x groups x 4

// Views.
void float_vector_bind(float_vector* v, float* data);  // drops own storage
void complex_vector_bind(complex_vector* v, float* data);
void float_vector_view_row(float_vector* v, const float_matrix* m, int32_t i);
void complex_vector_view_row(complex_vector* v, const complex_matrix* m, int32_t i);
void float_matrix_view_rows(float_matrix* dst, const float_matrix* src, int32_t index);
void complex_matrix_view_rows(complex_matrix* dst, const complex_matrix* src, int32_t index);
void complex_matrix_copy_row_pointers(complex_matrix* dst, const complex_matrix* src,
                                      int32_t offset);
void float_matrix_bind_external(float_matrix* m, float* memory);  // stride groups x 4
// m's rows become cube rows [i][col] for every i, or [row][i] for every i.
void complex_cube_view_plane_col(complex_matrix* m, const complex_cube* c, int32_t col);
void complex_cube_view_plane_row(complex_matrix* m, const complex_cube* c, int32_t row);
void float_matrix_drop_storage(float_matrix* m);
void complex_matrix_drop_storage(complex_matrix* m);

// Fills and copies (shapes are the caller's business).
void float_vector_fill(float_vector* v, float value);
void float_matrix_fill(float_matrix* m, float value);
void complex_vector_fill(complex_vector* v, float re, float im);
void complex_matrix_fill(complex_matrix* m, float re, float im);
void complex_cube_fill(complex_cube* c, float re, float im);
void float_vector_copy(float_vector* dst, const float_vector* src);
void complex_vector_copy(complex_vector* dst, const complex_vector* src);
void float_matrix_copy(float_matrix* dst, const float_matrix* src);
void complex_matrix_copy(complex_matrix* dst, const complex_matrix* src);
void float_matrix_copy_block(float_matrix* dst, const float_matrix* src, int32_t row_offset,
                             int32_t col_offset);
void complex_matrix_row_to_vector(complex_vector* dst, const complex_matrix* m, int32_t i);
void complex_matrix_to_cube_col(complex_cube* c, int32_t col, const complex_matrix* m);
void complex_matrix_to_cube_row(complex_cube* c, int32_t row, const complex_matrix* m);
// Element col of every cube row [i][j] := m[i][j] (m has d0 rows of d1 values).
void complex_cube_scatter_element(complex_cube* c, const complex_matrix* m, int32_t col);
// dst[i] := element col of row [i][index], for i = 0 .. d0 - 1.
void complex_cube_gather_element(complex_vector* dst, const complex_cube* c, int32_t index,
                                 int32_t col);

}  // namespace redezur

#endif  // REDEZUR_AEC_COMMON_SPECTRAL_ARRAYS_H
