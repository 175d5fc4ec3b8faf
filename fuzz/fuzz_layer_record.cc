// The layers' file records: the first byte picks the layer kind, the rest is
// the record after its tag and kind. A record that is taken is written
// again and run on one block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "common/engine_core/am/xnn_net/activation_quantizers.h"
#include "common/engine_core/am/xnn_net/layers/block_softmax_layer.h"
#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"
#include "platform/android_log.h"
#include "redezur/log.h"

namespace {

using deradudo::xnnFloat16RuntimeMatrix;
using deradudo::xnnFloatRuntimeMatrix;

// W is the layer's input matrix type, deduced from its xnnLayerBase base. The record is written
// back before the size check, so layers too wide to run are still written.
template <class W>
void Run(deradudo::xnnLayerBase<W>& layer, FILE* scratch) {
  layer.WriteLayer(scratch);
  const uint64_t dim = layer.InputDim();
  // Zero-width input gives nothing to run, and the caps keep the block small: at most 1024 x 3
  // floats, about 12 KB.
  if (dim == 0 || dim > 1024 || layer.OutputDim() > 4096) return;
  deradudo::xnnBufferList buffers;
  layer.CreateBuffers(buffers);
  xnnFloatRuntimeMatrix x(dim, 3), y;
  x.Fill(0.5f);
  // forwardProp takes W as input, so the choice must be made at compile time; the branch not taken
  // is never instantiated for that W.
  if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    layer.forwardProp(x, y, buffers);
  } else {
    xnnFloat16RuntimeMatrix q;
    deradudo::QuantizeActivationsInt16(q, x, 4);
    layer.forwardProp(q, y, buffers);
  }
  // Must get the same list that CreateBuffers filled, after the last forwardProp that uses it.
  layer.ReleaseBuffers(buffers);
}

template <class L>
void ReadAndRun(FILE* fp, FILE* scratch) {
  L layer;
  layer.ReadLayer(fp);
  Run(layer, scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    // A stream with no buffer goes into a bad state, so later writes to cerr are dropped.
    std::cerr.rdbuf(nullptr);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  // The stream reads the fuzzer's bytes in place; mode "rb" never writes, which makes the
  // const_cast acceptable.
  FILE* fp = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
  FILE* scratch = std::tmpfile();
  if (fp != nullptr && scratch != nullptr) {
    // A first byte of 7 gives 7 % 5 = 2, the deep layer on float input.
    switch (data[0] % 5) {
      case 0: ReadAndRun<deradudo::xnnCFSMNLayer<xnnFloat16RuntimeMatrix>>(fp, scratch); break;
      case 1: ReadAndRun<deradudo::xnnDeepCFSMNLayer<xnnFloat16RuntimeMatrix>>(fp, scratch); break;
      case 2: ReadAndRun<deradudo::xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>>(fp, scratch); break;
      case 3: ReadAndRun<deradudo::xnnBLSTMLayer<xnnFloat16RuntimeMatrix>>(fp, scratch); break;
      default: ReadAndRun<deradudo::xnnBlockSoftmaxLayer<xnnFloat16RuntimeMatrix>>(fp, scratch);
    }
  }
  if (fp != nullptr) std::fclose(fp);
  if (scratch != nullptr) std::fclose(scratch);
  return 0;
}
