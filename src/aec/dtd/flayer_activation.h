/*
 * Declares in-place activations selected by a numeric type and held by value as a type and a
 * function pointer.
 */
#ifndef REDEZUR_AEC_DTD_FLAYER_ACTIVATION_H
#define REDEZUR_AEC_DTD_FLAYER_ACTIVATION_H

#include <cstdint>

#include "aec/dtd/flayer_rows.h"

namespace redezur {
namespace aec {

// The values index the function table in activation_create, so both must keep the same order and
// stay without gaps.
enum FlActivationType : int32_t {
  kFlLinear = 0,
  kFlRelu = 1,
  kFlTanh = 2,
  kFlSigmoid = 3,
  kFlSoftmax = 4,
  kFlLogSoftmax = 5,
};

struct fl_activation {
  int32_t type;
  void (*apply)(float* x, int32_t n);
};

// Table-based tanh: exact 1 / -1 beyond +-8, a 201-entry table between.
float tanh_approx(float x);

int activation_create(int32_t type, fl_activation* out);
void activation_apply(const fl_activation* a, fl_vector* v);
void activation_apply_n(const fl_activation* a, float* x, int32_t n);
int32_t activation_type(const fl_activation* a);
// Nothing is allocated; this clears the pointer, so the activation must not be applied afterwards.
void activation_free(fl_activation* a);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLAYER_ACTIVATION_H
