/*
 * Evaluates convolution and pooling layers on matrices with one frame per column, and fills their
 * parameters from Kaldi streams or byte buffers. The feature-axis convolution cuts each frame into
 * patches, multiplies them with all filters in one matrix product and writes the responses grouped
 * by patch position, a block layout that the max pooling can then reduce. The sequence encoder
 * pads its input with Padding, slides each kernel over it with Convolution1d and keeps one value
 * per kernel. Parameters must be in place before forwardProp, where the two feature-axis layers
 * check them again through ShapesFit.
 */
#include "common/engine_core/am/xnn_net/layers/convolution_layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/am/xnn_net/layers/nonlinearities.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kConv = "common/engine_core/am/xnn_net/convolutional_layer";
constexpr const char* kMultiConv = "common/engine_core/am/xnn_net/multi_convolutional_1d_layer";
constexpr const char* kMaxPool = "common/engine_core/am/xnn_net/max_pooling_layer";
constexpr const char* kRuntime = "common/engine_core/am/xnn_runtime";
// Start value of each pooling maximum. std::fmax returns the other operand when one is NaN, so a
// pool holding nothing but NaN yields this floor rather than NaN.
constexpr float kPoolFloor = -1e20f;

// __LINE__ is the same for every caller here, so the function and source arguments are what tells
// a log reader which layer refused the call.
void ConvUnsupported(const char* function, const char* source) {
  redezur::LogMessage("Error", function, source, __LINE__).stream() << "unsupported layer type";
}

// Counts the window positions inside one block: stride 40, dim 8 and step 4 give (40 - 8) / 4 + 1
// = 9. Step 0 means a single window and must not reach the division. ShapesFit has ruled out a
// stride below dim before each call, so the cast does not see a negative count.
uint64_t NumPatches(int64_t stride, int64_t dim, int64_t step) {
  if (step <= 0) return 1;
  return static_cast<uint64_t>((stride - dim) / step + 1);
}
}  // namespace

void Padding(xnnRuntimeColumnMatrix<float>& d, const xnnRuntimeColumnMatrix<float>& s, int64_t left,
             int64_t right) {
  if (left < 0 || right < 0) {
    redezur::LogMessage("Error", "Padding", kRuntime, __LINE__).stream()
        << "Padding, left_col & right_col must be positive";
    return;
  }
  const uint64_t cols = s.Cols() + static_cast<uint64_t>(left + right);
  if (cols != d.Cols()) {
    redezur::LogMessage("Error", "Padding", kRuntime, __LINE__).stream()
        << "dimension mismatch " << cols << " vs " << d.Cols();
    return;
  }
  if (s.Rows() != d.Rows()) {
    redezur::LogMessage("Error", "Padding", kRuntime, __LINE__).stream()
        << "dimension mismatch " << s.Rows() << " vs " << d.Rows();
    return;
  }
  for (uint64_t k = 0; k < d.Cols(); ++k) {
    // Signed, because the left padding maps to negative sources. With left = 2, three source
    // columns and right = 1, k = 0 and 1 give -2 and -1 and are zeroed, k = 2 to 4 copy columns 0
    // to 2, and k = 5 gives 3, past the end, and is zeroed.
    const int64_t src = static_cast<int64_t>(k) - left;
    if (src >= 0 && src < static_cast<int64_t>(s.Cols())) {
      std::memcpy(d.Col(k), s.Col(static_cast<uint64_t>(src)), d.Rows() * sizeof(float));
    } else {
      std::fill_n(d.Col(k), d.Rows(), 0.0f);
    }
  }
}

void Convolution1d(xnnRuntimeColumnMatrix<float>& v, const xnnRuntimeColumnMatrix<float>& s,
                   const xnnRuntimeColumnMatrix<float>& k) {
  if (s.Rows() != k.Rows()) {
    redezur::LogMessage("Error", "Convolution1d", kRuntime, __LINE__).stream()
        << "dimension mismatch " << s.Rows() << " vs " << k.Rows();
    return;
  }
  // The column comparison has to come first: the counts are unsigned, so the subtraction would
  // wrap for a kernel wider than the input. Five input columns and a kernel of three need exactly
  // 5 - 3 + 1 = 3 rows in v.
  if (s.Cols() < k.Cols() || v.Rows() != s.Cols() - k.Cols() + 1 || v.Cols() != 1) {
    redezur::LogMessage("Error", "Convolution1d", kRuntime, __LINE__).stream()
        << "dimension wrong " << v.Rows() << " : " << v.Cols();
    return;
  }
  float* out = v.Col(0);
  for (uint64_t i = 0; i < v.Rows(); ++i) {
    float sum = 0.0f;
    // Tap j meets column i + j, so the kernel is not flipped here. A true convolution needs its
    // taps stored in reverse, which the encoder's Kaldi reader takes care of.
    for (uint64_t j = 0; j < k.Cols(); ++j) {
      const float* a = k.Col(j);
      const float* b = s.Col(i + j);
      for (uint64_t r = 0; r < k.Rows(); ++r) sum = std::fma(a[r], b[r], sum);
    }
    out[i] = sum;
  }
}

// Only the weights change type. The bias stays float because forwardProp seeds its float responses
// with it, and the geometry is taken over without a check, which forwardProp makes on each call.
template <class W>
xnnConvolutionalLayer<W>::xnnConvolutionalLayer(
    const xnnConvolutionalLayer<xnnFloatRuntimeMatrix>& source)
    : xnnFloatLayer(source.PerBlock()) {
  Kind::Quantize(weights_, source.Weights(), 0);
  bias_.CopyFrom(source.Bias());
  const auto g = source.GetGeometry();
  input_dim_ = g.input_dim;
  output_dim_ = g.output_dim;
  patch_dim_ = g.patch_dim;
  patch_step_ = g.patch_step;
  patch_stride_ = g.patch_stride;
}

template <class W>
void xnnConvolutionalLayer<W>::WriteLayer(FILE*) {
  ConvUnsupported("WriteLayer", kConv);
}
template <class W>
void xnnConvolutionalLayer<W>::ReadLayer(FILE*) {
  ConvUnsupported("ReadLayer", kConv);
}
template <class W>
int32_t xnnConvolutionalLayer<W>::LayerType() const {
  return kXnnConvolutionalLayer;
}

// Derives the filter count and filter length from the geometry and compares them with the
// matrices. For input 440, stride 40, dim 8, step 4 and output 1152 there are 9 patches, 1152 / 9
// = 128 filters and 440 / 40 = 11 blocks, so the weights must be 88 x 128 (one filter per column)
// and the bias 128 x 1.
template <class W>
bool xnnConvolutionalLayer<W>::ShapesFit() const {
  if (patch_dim_ < 1 || patch_stride_ < patch_dim_ || patch_step_ < 0 || input_dim_ < 0 ||
      output_dim_ < 0) {
    return false;
  }
  // Step 0 is accepted only when the window fills the whole block. Otherwise the last window must
  // end exactly at the block's end; the conditional also keeps the remainder from dividing by
  // zero.
  if (patch_step_ == 0 ? patch_stride_ != patch_dim_
                       : (patch_stride_ - patch_dim_) % patch_step_ != 0) {
    return false;
  }
  // The stride is at least patch_dim_, hence at least 1, by the first test, so dividing by it is
  // defined from here on.
  if (input_dim_ % patch_stride_ != 0) return false;
  const uint64_t patches = NumPatches(patch_stride_, patch_dim_, patch_step_);
  if (static_cast<uint64_t>(output_dim_) % patches != 0) return false;
  const uint64_t filters = static_cast<uint64_t>(output_dim_) / patches;
  const uint64_t filter_dim =
      static_cast<uint64_t>(patch_dim_) * static_cast<uint64_t>(input_dim_ / patch_stride_);
  return weights_.Cols() == filters && bias_.Rows() == filters && weights_.Rows() == filter_dim &&
         (filters == 0 || bias_.Cols() == 1);
}

// ShapesFit judges members, not arguments, so the new values go into a scratch layer first. This
// layer's own fields are written only after that one passes.
template <class W>
bool xnnConvolutionalLayer<W>::Set(const W& weights, const xnnFloatRuntimeMatrix& bias,
                                   const Geometry& g) {
  xnnConvolutionalLayer<W> candidate;
  candidate.weights_ = weights;
  candidate.bias_.CopyFrom(bias);
  candidate.input_dim_ = g.input_dim;
  candidate.output_dim_ = g.output_dim;
  candidate.patch_dim_ = g.patch_dim;
  candidate.patch_step_ = g.patch_step;
  candidate.patch_stride_ = g.patch_stride;
  if (!candidate.ShapesFit()) return false;
  weights_ = weights;
  bias_.CopyFrom(bias);
  input_dim_ = g.input_dim;
  output_dim_ = g.output_dim;
  patch_dim_ = g.patch_dim;
  patch_step_ = g.patch_step;
  patch_stride_ = g.patch_stride;
  return true;
}

template <class W>
void xnnConvolutionalLayer<W>::forwardProp(xnnFloatRuntimeMatrix& x, xnnFloatRuntimeMatrix& y,
                                           xnnBufferList&) {
  // The output is shaped ahead of the checks, so the early returns below leave it with the
  // expected dimensions but without computed values.
  xnnEnsureShape(y, OutputDim(), x.Cols());
  if (!ShapesFit()) {
    redezur::LogMessage("Error", "forwardProp", kConv, __LINE__).stream()
        << ": (patch_stride_ - patch_dim_) % patch_step_ != 0 : patch_stride_ " << patch_stride_
        << "patch_dim_ " << patch_dim_ << "patch_step_ " << patch_step_;
    return;
  }
  if (!xnnInputRowsFit(kConv, x.Rows(), InputDim()) || x.Cols() == 0) return;
  const uint64_t frames = x.Cols();
  const uint64_t patches = NumPatches(patch_stride_, patch_dim_, patch_step_);
  const uint64_t splice = x.Rows() / static_cast<uint64_t>(patch_stride_);
  const uint64_t pdim = static_cast<uint64_t>(patch_dim_);
  const uint64_t filters = weights_.Cols();
  // One column per (patch, frame) pair, at p * frames + t, so a single matrix product covers all
  // positions of all frames. Each column joins the pieces that window p cuts from the frame's
  // blocks.
  xnnEnsureShape(PatchesWork(), pdim * splice, patches * frames);
  for (uint64_t p = 0; p < patches; ++p) {
    for (uint64_t t = 0; t < frames; ++t) {
      float* col = PatchesWork().Col(p * frames + t);
      for (uint64_t s = 0; s < splice; ++s) {
        // With step 4 and stride 40, patch 2 in block 1 starts at row 2 * 4 + 1 * 40 = 48; its
        // piece lands at offset s * pdim of the patch column.
        const uint64_t from =
            p * static_cast<uint64_t>(patch_step_) + s * static_cast<uint64_t>(patch_stride_);
        std::memcpy(col + s * pdim, x.Col(t) + from, pdim * sizeof(float));
      }
    }
  }
  xnnEnsureShape(ResponsesWork(), filters, patches * frames);
  // The product below adds to what the matrix already holds, so the bias has to be laid into each
  // column before it.
  xnnFillColumns(ResponsesWork(), bias_);
  if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    Kind::GemmAdd(ResponsesWork(), weights_, PatchesWork());
  } else {
    // Quantised weights need patches of the same kind. The shift is 3 for int16 and 0 for 8-bit,
    // while the weights themselves were converted with shift 0.
    Kind::Quantize(PatchesQuantWork(), PatchesWork(), Kind::kMatrixType == kXnnMatrixInt16 ? 3 : 0);
    Kind::GemmAdd(ResponsesWork(), weights_, PatchesQuantWork());
  }
  // Undoes the patch-major order: frame t receives the responses of patch 0, then patch 1 and so
  // on. With 128 filters, patch 2 starts at output row 256.
  for (uint64_t p = 0; p < patches; ++p) {
    for (uint64_t t = 0; t < frames; ++t) {
      std::memcpy(y.Col(t) + p * filters, ResponsesWork().Col(p * frames + t),
                  filters * sizeof(float));
    }
  }
}

// The order here is the format: Deserialize reads the same sequence back, so a new field has to be
// added to both at the same place.
template <class W>
void xnnConvolutionalLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  weights_.Serialize(writer);
  bias_.Serialize(writer);
  for (int64_t v : {input_dim_, output_dim_, patch_dim_, patch_step_, patch_stride_}) {
    WriteInt64(writer, v);
  }
}

// Reads straight into the members, so unlike Set a false return can leave the layer partly
// overwritten. The shape check comes last because it needs all of the fields.
template <class W>
bool xnnConvolutionalLayer<W>::Deserialize(ByteBuffer& reader) {
  const bool ok = xnnFloatLayer::Deserialize(reader) && weights_.Deserialize(reader) &&
                  bias_.Deserialize(reader) && ReadInt64(reader, &input_dim_) &&
                  ReadInt64(reader, &output_dim_) && ReadInt64(reader, &patch_dim_) &&
                  ReadInt64(reader, &patch_step_) && ReadInt64(reader, &patch_stride_);
  if (!ok) return false;
  xnnRestoreColSums(weights_);
  return ShapesFit();
}

template <class W>
void xnnConvolutionalLayer<W>::readKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"readKaldiLayerNnet1", kConv};
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kConv, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    int64_t ignored = 0;
    // The three training options share one discarded target; they are still read so that the
    // stream stands at the filters afterwards.
    int64_t* fields[] = {&patch_dim_, &patch_step_, &patch_stride_, &ignored, &ignored, &ignored};
    const char* tokens[] = {"<PatchDim>",      "<PatchStep>",         "<PatchStride>",
                            "<LearnRateCoef>", "<BiasLearnRateCoef>", "<MaxNorm>"};
    for (int i = 0; i < 6; ++i) {
      // An option may be missing, in which case its field keeps its former value. One that is
      // present must be the tag expected at this position, so the order of the list matters.
      if (Peek(is, true) != '<') continue;
      ExpectToken(is, true, tokens[i]);
      // The last three are floats in the file, taken as four-byte values.
      int32_t v = 0;
      ReadBasicType(is, true, &v);
      *fields[i] = v;
    }
    if (Peek(is, true) == '<') ExpectToken(is, true, "<Filters>");
    xnnReadKaldiMatrix(is, weights_, site, "read filters weights");
    if (Peek(is, true) == '<') ExpectToken(is, true, "<Bias>");
    bias_.Resize(0, 0);
    xnnReadKaldiVector(is, bias_, 0, site, "read bias error");
  }
}

// Clearing each field first drops values from an earlier load. A size, step or stride left at 0
// fails ShapesFit, so forwardProp then returns without pooling.
void xnnMaxpoolingLayer::readKaldiLayerNnet1(std::istream& is) {
  int64_t* fields[] = {&pool_size_, &pool_step_, &pool_stride_};
  const char* tokens[] = {"<PoolSize>", "<PoolStep>", "<PoolStride>"};
  for (int i = 0; i < 3; ++i) {
    *fields[i] = 0;
    if (Peek(is, true) != '<') continue;
    ExpectToken(is, true, tokens[i]);
    int32_t v = 0;
    ReadBasicType(is, true, &v);
    *fields[i] = v;
  }
}

void xnnMultiConvolutional1DLayer::WriteLayer(FILE*) { ConvUnsupported("WriteLayer", kMultiConv); }
void xnnMultiConvolutional1DLayer::ReadLayer(FILE*) { ConvUnsupported("ReadLayer", kMultiConv); }
int32_t xnnMultiConvolutional1DLayer::LayerType() const { return kXnnMultiConvolutional1DLayer; }

// The first kernel fixes the input height. AddGroup refuses empty groups, and it reads a 0 from
// here as no height fixed yet.
uint64_t xnnMultiConvolutional1DLayer::InputDim() const {
  return groups_.empty() || groups_[0].empty() ? 0 : groups_[0][0]->Rows();
}

uint64_t xnnMultiConvolutional1DLayer::OutputDim() const {
  uint64_t n = 0;
  for (const auto& g : groups_) n += g.size();
  return n;
}

// All tests run before anything is stored, so a refused group leaves the layer as it was. The
// kernel pointers are dereferenced unchecked and must not be null.
bool xnnMultiConvolutional1DLayer::AddGroup(std::vector<xnnFloatRuntimeMatrix*> kernels,
                                            const xnnFloatRuntimeMatrix& bias) {
  if (kernels.empty() || bias.Rows() != kernels.size() || bias.Cols() != 1) return false;
  const uint64_t rows = kernels[0]->Rows(), width = kernels[0]->Cols();
  // Width 0 has to be refused because forwardProp computes width - 1 on an unsigned value.
  if (width == 0 || (InputDim() != 0 && rows != InputDim())) return false;
  for (const auto* k : kernels) {
    if (k->Rows() != rows || k->Cols() != width) return false;
  }
  std::vector<std::unique_ptr<xnnFloatRuntimeMatrix>> group;
  // The group owns copy-constructed kernels and does not keep the pointers, which lets the Kaldi
  // reader pass addresses of its local matrices.
  for (const auto* k : kernels) group.push_back(std::make_unique<xnnFloatRuntimeMatrix>(*k));
  groups_.push_back(std::move(group));
  biases_.push_back(std::make_unique<xnnFloatRuntimeMatrix>(bias));
  batch_count_ = static_cast<int32_t>(groups_.size());
  return true;
}

void xnnMultiConvolutional1DLayer::readKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"readKaldiLayerNnet1", kMultiConv};
  ExpectToken(is, true, "<BatchNum>");
  int32_t groups = 0;
  ReadBasicType(is, true, &groups);
  groups_.clear();
  biases_.clear();
  for (int32_t g = 0; g < groups; ++g) {
    int32_t width = 0, rows = 0, count = 0, unused = 0;
    ExpectToken(is, true, "<KernelSize>");
    ReadBasicType(is, true, &width);
    ExpectToken(is, true, "<ConstSize>");
    ReadBasicType(is, true, &rows);
    // One tag and one pair of counts cover the whole group; the kernel bodies then follow as plain
    // runs of four-byte floats.
    xnnCheckKaldiTag(is, site, "FM", "matrix");
    ReadBasicType(is, true, &count);
    ReadBasicType(is, true, &unused);
    // Tested before the casts to unsigned types below, where -1 would turn into an enormous size.
    if (width < 0 || rows < 0 || count < 0) {
      redezur::LogMessage("Error", site.function, kMultiConv, __LINE__).stream()
          << "negative kernel size";
      return;
    }
    std::vector<xnnFloatRuntimeMatrix> kernels(static_cast<size_t>(count));
    for (auto& kernel : kernels) {
      kernel.Resize(static_cast<uint64_t>(rows), static_cast<uint64_t>(width));
      if (rows == 0 && width == 0) continue;
      for (int32_t k = 0; k < width; ++k) {
        // Columns are filled from last to first to reverse the taps: at width 3, the file's
        // columns 0, 1, 2 go to 2, 1, 0. Convolution1d relies on this order.
        is.read(reinterpret_cast<char*>(kernel.Col(static_cast<uint64_t>(width - 1 - k))),
                static_cast<std::streamsize>(rows) * 4);
        if (!is) {
          redezur::LogMessage("Error", site.function, kMultiConv, __LINE__).stream()
              << "read matrix error";
        }
      }
    }
    xnnFloatRuntimeMatrix bias;
    xnnReadKaldiVector(is, bias, 0, site, "read bias error");
    std::vector<xnnFloatRuntimeMatrix*> ptrs;
    for (auto& kernel : kernels) ptrs.push_back(&kernel);
    if (!AddGroup(ptrs, bias)) {
      redezur::LogMessage("Error", site.function, kMultiConv, __LINE__).stream()
          << "kernel group " << g << " does not fit the layer";
    }
  }
  batch_count_ = groups;
}

void xnnMultiConvolutional1DLayer::forwardProp(xnnFloatRuntimeMatrix& x, xnnFloatRuntimeMatrix& y,
                                               xnnBufferList&) {
  xnnEnsureShape(y, OutputDim(), 1);
  if (OutputDim() == 0 || !xnnInputRowsFit(kMultiConv, x.Rows(), InputDim())) return;
  uint64_t o = 0;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const uint64_t width = groups_[g][0]->Cols();
    // Padding width - 1 zeros on both sides lets each frame meet every tap, even when the input is
    // shorter than the kernel. Ten frames and width 3 give 14 padded columns and 14 - 3 + 1 = 12
    // responses, the row count set for ConvWork() below.
    xnnEnsureShape(PaddedWork(), x.Rows(), x.Cols() + 2 * (width - 1));
    Padding(PaddedWork(), x, static_cast<int64_t>(width - 1), static_cast<int64_t>(width - 1));
    xnnEnsureShape(ConvWork(), x.Cols() + width - 1, 1);
    for (size_t k = 0; k < groups_[g].size(); ++k) {
      Convolution1d(ConvWork(), PaddedWork(), *groups_[g][k]);
      float m = -std::numeric_limits<float>::infinity();
      for (uint64_t i = 0; i < ConvWork().Rows(); ++i) m = std::fmax(m, ConvWork().At(i, 0));
      // The bias is the same at each position, so adding it once after the maximum gives the same
      // winner. o runs on across groups, which places the kernels in the order they were added.
      y.At(o, 0) = biases_[g]->At(k, 0) + m;
      ++o;
    }
  }
  for (uint64_t r = 0; r < y.Rows(); ++r) y.At(r, 0) = xnnTanh(y.At(r, 0));
}

void xnnMultiConvolutional1DLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  WriteInt32(writer, batch_count_);
}

// Groups held before the call are dropped, so both dimensions report 0 until kernels are added
// again.
bool xnnMultiConvolutional1DLayer::Deserialize(ByteBuffer& reader) {
  groups_.clear();
  biases_.clear();
  return xnnFloatLayer::Deserialize(reader) && ReadInt32(reader, &batch_count_);
}

xnnMaxpoolingLayer::xnnMaxpoolingLayer(int64_t input_dim, int64_t output_dim, int64_t pool_size,
                                       int64_t pool_step, int64_t pool_stride)
    : xnnFloatLayer(true),
      input_dim_(input_dim),
      output_dim_(output_dim),
      pool_size_(pool_size),
      pool_step_(pool_step),
      pool_stride_(pool_stride) {}

void xnnMaxpoolingLayer::WriteLayer(FILE*) { ConvUnsupported("WriteLayer", kMaxPool); }
void xnnMaxpoolingLayer::ReadLayer(FILE*) { ConvUnsupported("ReadLayer", kMaxPool); }
int32_t xnnMaxpoolingLayer::LayerType() const { return kXnnMaxpoolingLayer; }

// Counts pools in whole blocks: input 1152 and stride 128 give 9 blocks, size 3 and step 3 then
// give (9 - 3) / 3 + 1 = 3 pools, and the output needs at least 3 * 128 = 384 rows. The positivity
// tests come first because stride and step are divisors.
bool xnnMaxpoolingLayer::ShapesFit() const {
  if (pool_stride_ < 1 || pool_step_ < 1 || pool_size_ < 1 || input_dim_ < 0 || output_dim_ < 0) {
    return false;
  }
  const int64_t blocks = input_dim_ / pool_stride_;
  if (blocks < pool_size_) return false;
  const int64_t pools = (blocks - pool_size_) / pool_step_ + 1;
  return pools * pool_stride_ <= output_dim_;
}

void xnnMaxpoolingLayer::forwardProp(xnnFloatRuntimeMatrix& x, xnnFloatRuntimeMatrix& y,
                                     xnnBufferList&) {
  xnnEnsureShape(y, OutputDim(), x.Cols());
  if (!ShapesFit() || !xnnInputRowsFit(kMaxPool, x.Rows(), InputDim())) return;
  const int64_t pools = (input_dim_ / pool_stride_ - pool_size_) / pool_step_ + 1;
  for (uint64_t t = 0; t < x.Cols(); ++t) {
    const float* in = x.Col(t);
    float* out = y.Col(t);
    for (int64_t j = 0; j < pools; ++j) {
      for (int64_t k = 0; k < pool_stride_; ++k) {
        float m = kPoolFloor;
        for (int64_t i = 0; i < pool_size_; ++i) {
          // Pools the same row k of neighbouring blocks, never rows within one block. With stride
          // 128 and step 3, pool 1, block 2, k = 5 reads row (3 + 2) * 128 + 5 = 645, and the
          // result goes to row 128 + 5 = 133.
          m = std::fmax(m, in[(j * pool_step_ + i) * pool_stride_ + k]);
        }
        out[j * pool_stride_ + k] = m;
      }
    }
  }
}

void xnnMaxpoolingLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  for (int64_t v : {input_dim_, output_dim_, pool_size_, pool_step_, pool_stride_}) {
    WriteInt64(writer, v);
  }
}

// ShapesFit runs only once all five values have been read; a failed read ends the chain earlier
// and leaves the remaining fields unchanged.
bool xnnMaxpoolingLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && ReadInt64(reader, &input_dim_) &&
         ReadInt64(reader, &output_dim_) && ReadInt64(reader, &pool_size_) &&
         ReadInt64(reader, &pool_step_) && ReadInt64(reader, &pool_stride_) && ShapesFit();
}

// The member templates are defined in this source file and declared extern in the header, so
// another weight kind needs a line in both places.
template class xnnConvolutionalLayer<xnnFloatRuntimeMatrix>;
template class xnnConvolutionalLayer<xnnFloat16RuntimeMatrix>;
template class xnnConvolutionalLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
