#ifndef REDEZUR_AEC_DTD_FLNET_H
#define REDEZUR_AEC_DTD_FLNET_H

#include <cstdint>

#include "aec/dtd/flayer_ops.h"
#include "aec/dtd/flayer_rows.h"

namespace redezur {
namespace aec {

struct flnet_slot {
  const fl_matrix* input;  // borrowed
  flayer_ops ops;
  fl_matrix* output;  // owned, except the last slot's (the caller's)
};

struct flnet {
  int32_t channels;
  int32_t outputs;
  int32_t input_dim;
  int32_t output_dim;
  int32_t layer_count;
  flnet_slot* slots;
};

// Header and per-layer record of a model value array.
constexpr int32_t kFlnetHeaderValues = 10;
constexpr int32_t kFlnetRecordValues = 10;

// Builds a network from count model values; the values stay the caller's
// and must outlive the network (weights are bound in place). -97 for an
// unknown layer type, a model shorter than its records and parameters
// announce, no layers, or layers whose shapes do not chain; a create
// function's code otherwise.
int flnet_build(int32_t default_channels, int32_t default_outputs, float* values, int64_t count,
                flnet** out);
// input: channels x input_dim; output: the last layer's numouts x dimout.
void flnet_forward(flnet* net, const fl_matrix* input, fl_matrix* output);
int64_t flnet_param_count(const flnet* net);
int32_t flnet_input_dim(const flnet* net);
int32_t flnet_output_dim(const flnet* net);
void flnet_reset(flnet* net);
void flnet_free(flnet* net);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_DTD_FLNET_H
