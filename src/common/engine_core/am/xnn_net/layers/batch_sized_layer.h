#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BATCH_SIZED_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BATCH_SIZED_LAYER_H

#include <cstdint>

namespace deradudo {

// The streaming layers (BLSTM, projected BLSTM, CFSMN, deep CFSMN) take the
// scorer's input and output batch sizes from the evaluator.
class xnnBatchSizedLayer {
 public:
  virtual ~xnnBatchSizedLayer() = default;
  virtual void SetBatchSizes(int64_t input_batch_size, int64_t output_batch_size) = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BATCH_SIZED_LAYER_H
