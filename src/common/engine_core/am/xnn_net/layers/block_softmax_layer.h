#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLOCK_SOFTMAX_LAYER_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLOCK_SOFTMAX_LAYER_H

#include <cstdint>
#include <istream>
#include <vector>

#include "common/engine_core/am/xnn_net/layers/linear_layer.h"

namespace deradudo {

// An affine layer whose output rows fall into consecutive blocks, each
// normalised by its own softmax: one distribution per group of rows.
template <class W>
class xnnBlockSoftmaxLayer : public XnnLinearLayer<W> {
 public:
  xnnBlockSoftmaxLayer() = default;
  // Fusing copy of an affine layer; the block sizes come afterwards.
  explicit xnnBlockSoftmaxLayer(const XnnLinearLayer<W>& linear) : XnnLinearLayer<W>(linear) {}
  // Quantising copy of the float layer (shift 0 for both kinds).
  explicit xnnBlockSoftmaxLayer(const xnnBlockSoftmaxLayer<xnnFloatRuntimeMatrix>& source, int);

  void WriteLayer(FILE* fp) override;
  void ReadLayer(FILE* fp) override;
  void forwardProp(W& input, xnnFloatRuntimeMatrix& output, xnnBufferList& buffers) override;
  // Rows first_row .. first_row + row_count - 1 of an output that already
  // has at least that many rows and the input's columns; other rows stay.
  void forwardPropRange(W& input, xnnFloatRuntimeMatrix& output, uint64_t first_row,
                        uint64_t row_count) override;
  int32_t LayerType() const override;

  // The block sizes as a Kaldi integer vector (throws on a malformed one).
  void ReadData(std::istream& is, bool binary);
  // Takes the sizes and rebuilds the offsets; logs when they do not add up
  // to OutputDim.
  void SetBlockDims(const std::vector<int32_t>& dims);
  const std::vector<int32_t>& BlockDims() const { return block_dims_; }
  const std::vector<int32_t>& BlockOffsets() const { return block_offsets_; }

 private:
  std::vector<int32_t> block_dims_;
  std::vector<int32_t> block_offsets_;
};

extern template class xnnBlockSoftmaxLayer<xnnFloatRuntimeMatrix>;
extern template class xnnBlockSoftmaxLayer<xnnFloat16RuntimeMatrix>;
extern template class xnnBlockSoftmaxLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_BLOCK_SOFTMAX_LAYER_H
