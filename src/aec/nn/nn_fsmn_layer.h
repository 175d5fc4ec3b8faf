#ifndef REDEZUR_AEC_NN_NN_FSMN_LAYER_H
#define REDEZUR_AEC_NN_NN_FSMN_LAYER_H

#include <cstdint>

#include "aec/nn/nn_net.h"

namespace redezur {
namespace aec {

// FSMN memory layer (type 12): a weighted sum over the past and the
// look-ahead frames of each unit, in 16-bit fixed point.

// Elements of history per stream (M) for parameters p and width dim.
int64_t nn_fsmn_history(const int32_t* p, int64_t dim);
// Bytes of the shared scratch the layer needs (window and accumulator).
int64_t nn_fsmn_scratch_bytes(const int32_t* p, int64_t dim);

int nn_fsmn_init(void* instance, void* shared_scratch);
int nn_fsmn_run(void* instance, const nn_layer_cursor* cursor, nn_pass* pass);
int nn_fsmn_reset(void* instance);
int nn_fsmn_delay(void* instance);

}  // namespace aec
}  // namespace redezur

#endif  // REDEZUR_AEC_NN_NN_FSMN_LAYER_H
