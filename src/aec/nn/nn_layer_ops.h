#ifndef REDEZUR_AEC_NN_NN_LAYER_OPS_H
#define REDEZUR_AEC_NN_NN_LAYER_OPS_H

#include <cstdint>

#include "aec/nn/nn_net.h"

namespace redezur {
namespace aec {

// The callback table of a layer type; all null for the skip types 13 and 14.
nn_layer_ops nn_layer_ops_for(int32_t type);

// The run callbacks, also callable on their own.
int nn_affine_run(void* instance, const nn_layer_cursor* cursor, nn_pass* pass);
int nn_subtract_run(void* instance, const nn_layer_cursor* cursor, nn_pass* pass);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_LAYER_OPS_H
