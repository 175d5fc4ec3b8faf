/*
 * Evaluates an affine layer whose output column holds several separate distributions, one per
 * block of rows. The weights and their quantised forms come from the linear base; this code adds
 * the block sizes and their running offsets, which arrive from a Kaldi vector, a file record or
 * the float layer being quantised. The weights have to be in place before the sizes are set,
 * because the sizes are compared with OutputDim. forwardProp then walks the blocks and hands each
 * to forwardPropRange, which computes and normalises just those rows. File records exist for the
 * int16 kind only.
 */
#include "common/engine_core/am/xnn_net/layers/block_softmax_layer.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/nonlinearities.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/block_softmax_layer";
constexpr int32_t kBlockSoftmaxFileKind = 7;
}  // namespace

template <class W>
xnnBlockSoftmaxLayer<W>::xnnBlockSoftmaxLayer(
    const xnnBlockSoftmaxLayer<xnnFloatRuntimeMatrix>& source, int)
    : XnnLinearLayer<W>(source, 0) {
  // Only the weights depend on the matrix kind, so the block layout is carried over unchanged.
  block_dims_ = source.BlockDims();
  block_offsets_ = source.BlockOffsets();
}

template <class W>
void xnnBlockSoftmaxLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    this->WriteFileForm(fp, kBlockSoftmaxFileKind, kSource);
    // The base form has already dealt with a null file; the vectors below would otherwise be
    // written through it.
    if (fp == nullptr) return;
    // Each vector goes out as its length followed by its values. Sizes {3, 2} give offsets {0, 3,
    // 5}, so the tail is 2, 3, 2, 3, 0, 3, 5.
    for (const std::vector<int32_t>* v : {&block_dims_, &block_offsets_}) {
      xnnFileWriteInt32(fp, static_cast<int32_t>(v->size()));
      std::fwrite(v->data(), sizeof(int32_t), v->size(), fp);
    }
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream()
        << "unsupported layer type";
  }
}

template <class W>
void xnnBlockSoftmaxLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    // Read into locals so that a refused record leaves the layer's current blocks as they were.
    std::vector<int32_t> dims, offsets;
    // The offsets are stored beside the sizes; they must be the sizes'
    // running sums, and no block may reach past the output rows.
    auto tail = [&](xnnLayerFileReader& in, uint64_t output_dim) {
      int32_t n = 0, m = 0;
      if (!in.Int32(&n) || !in.Int32Values(n, &dims) || !in.Int32(&m) ||
          !in.Int32Values(m, &offsets)) {
        return false;
      }
      // There is one more offset than there are sizes, the last being the total. A record without
      // blocks must therefore still hold the single offset 0.
      if (offsets.size() != dims.size() + 1 || offsets[0] != 0) return false;
      for (size_t i = 0; i < dims.size(); ++i) {
        // The sum is formed in 64 bits, so a large offset plus a large size cannot wrap round and
        // match by accident.
        if (dims[i] < 0 || static_cast<int64_t>(offsets[i]) + dims[i] != offsets[i + 1]) {
          return false;
        }
      }
      // The offsets start at 0 and grow by non-negative sizes, so the last is the largest and not
      // negative; checking it alone covers every block. A total below output_dim is accepted.
      return static_cast<uint64_t>(offsets.back()) <= output_dim;
    };
    if (!this->ReadFileForm(fp, kSource, tail)) return;
    block_dims_ = std::move(dims);
    block_offsets_ = std::move(offsets);
  } else {
    (void)fp;
    redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream()
        << "unsupported layer type";
  }
}

template <class W>
int32_t xnnBlockSoftmaxLayer<W>::LayerType() const {
  return kXnnBlockSoftmaxLayer;
}

template <class W>
void xnnBlockSoftmaxLayer<W>::ReadData(std::istream& is, bool binary) {
  std::vector<int32_t> dims;
  ReadIntegerVector(is, binary, &dims);
  SetBlockDims(dims);
}

template <class W>
void xnnBlockSoftmaxLayer<W>::SetBlockDims(const std::vector<int32_t>& dims) {
  block_dims_ = dims;
  // One extra entry holds the total, which also gives an empty size list a valid back() of 0.
  block_offsets_.assign(dims.size() + 1, 0);
  for (size_t i = 0; i < dims.size(); ++i) block_offsets_[i + 1] = block_offsets_[i] + dims[i];
  // The sizes and offsets are already stored when this check runs, so it reports a mismatch
  // without restoring the earlier blocks.
  if (static_cast<int64_t>(this->OutputDim()) != block_offsets_.back()) {
    redezur::LogMessage("Error", "ReadData", kSource, __LINE__).stream()
        << "sum of each block dim is not equal to output dim";
  }
}

template <class W>
void xnnBlockSoftmaxLayer<W>::forwardProp(W& input, xnnFloatRuntimeMatrix& output,
                                          xnnBufferList& /*buffers*/) {
  if (!this->PrepareOutput(input, output, kSource)) return;
  for (size_t i = 0; i < block_dims_.size(); ++i) {
    // A negative value would become a huge row number in the unsigned casts below. Blocks before
    // it have been computed by then; it and the later ones are skipped.
    if (block_offsets_[i] < 0 || block_dims_[i] < 0) break;
    forwardPropRange(input, output, static_cast<uint64_t>(block_offsets_[i]),
                     static_cast<uint64_t>(block_dims_[i]));
  }
}

template <class W>
void xnnBlockSoftmaxLayer<W>::forwardPropRange(W& input, xnnFloatRuntimeMatrix& output,
                                               uint64_t first_row, uint64_t row_count) {
  // A block past the weights or the output is refused whole rather than
  // clamped into a different block.
  const uint64_t limit = std::min(this->OutputDim(), output.Rows());
  // Written as a subtraction because first_row + row_count could wrap. With limit 10, first row 8
  // and count 3, 3 > 10 - 8 refuses the block.
  if (first_row > limit || row_count > limit - first_row) {
    redezur::LogMessage("Error", "RowView", "common/engine_core/am/xnn_runtime", __LINE__).stream()
        << "requested row out of range";
    return;
  }
  if (output.Cols() != input.Cols() || !this->ShapesFit() ||
      !xnnInputRowsFit(kSource, input.Rows(), this->InputDim())) {
    return;
  }
  xnnFloatRuntimeMatrixView y(output);
  y.RowView(first_row, row_count);
  // The weights keep one column per output row, so the same range selects columns here and rows in
  // the output and bias.
  typename XnnLinearLayer<W>::Kind::View weight(this->weight_);
  weight.ColView(first_row, row_count);
  xnnFloatRuntimeMatrixView bias(this->bias_);
  bias.RowView(first_row, row_count);
  // GemmAdd accumulates into y, so the bias has to be laid down first; this also overwrites
  // whatever the rows held before.
  xnnFillColumns(y, bias);
  XnnLinearLayer<W>::Kind::GemmAdd(y, weight, input);
  // Normalises over exactly the requested rows, so a caller must pass a whole block to get that
  // block's distribution.
  for (uint64_t k = 0; k < y.Cols(); ++k) xnnSoftmaxInPlace(y.Col(k), row_count);
}

template class xnnBlockSoftmaxLayer<xnnFloatRuntimeMatrix>;
template class xnnBlockSoftmaxLayer<xnnFloat16RuntimeMatrix>;
template class xnnBlockSoftmaxLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
