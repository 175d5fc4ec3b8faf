#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_HARNESS_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_HARNESS_H

#include <type_traits>

#include "common/engine_core/am/xnn_net/activation_quantizers.h"
#include "common/engine_core/am/xnn_net/layer_base.h"

namespace deradudo {
namespace testing {

// Runs one layer on float activations the way the evaluator does: quantised
// first for int16 (shift 4) and uint8 (shift 0) layers. The buffers are made
// by the layer and released afterwards unless the caller keeps them.
template <class W>
void RunLayer(xnnLayerBase<W>& layer, const xnnRuntimeColumnMatrix<float>& x,
              xnnFloatRuntimeMatrix& y, xnnBufferList* kept = nullptr) {
  xnnBufferList local;
  xnnBufferList& buffers = kept ? *kept : local;
  if (buffers.empty()) layer.CreateBuffers(buffers);
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    xnnFloat16RuntimeMatrix q;
    QuantizeActivationsInt16(q, x, 4);
    layer.forwardProp(q, y, buffers);
  } else if constexpr (std::is_same<W, xnnFloat8RuntimeMatrix>::value) {
    xnnFloat8RuntimeMatrix q;
    QuantizeActivationsUint8(q, x, 0);
    layer.forwardProp(q, y, buffers);
  } else {
    xnnFloatRuntimeMatrix copy;
    copy.CopyFrom(x);
    layer.forwardProp(copy, y, buffers);
  }
  if (!kept) layer.ReleaseBuffers(buffers);
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_LAYER_HARNESS_H
