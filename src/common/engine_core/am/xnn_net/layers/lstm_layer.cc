/*
 * Evaluates two float layers over a block of columns: an LSTM, and a table lookup that turns each
 * input value into a stored vector. The LSTM computes the input's share of the gates for the whole
 * block at once, then walks the frames in order, because each frame needs the previous output. Its
 * work matrices are per thread and shared by all LSTM layers on that thread, so nothing in them
 * may be relied on after a call. LSTM weights come in through Set or Deserialize, which both check
 * that the shapes agree.
 */
#include "common/engine_core/am/xnn_net/layers/lstm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/nonlinearities.h"
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kLstm = "common/engine_core/am/xnn_net/lstm_layer";
constexpr const char* kEmbedding = "common/engine_core/am/xnn_net/embedding_layer";
constexpr float kCellClip = 50.0f;
void LstmUnsupported(const char* function, const char* source) {
  redezur::LogMessage("Error", function, source, __LINE__).stream() << "unsupported layer type";
}
}  // namespace

void xnnLSTMLayer::WriteLayer(FILE*) { LstmUnsupported("WriteLayer", kLstm); }
void xnnLSTMLayer::ReadLayer(FILE*) { LstmUnsupported("ReadLayer", kLstm); }
int32_t xnnLSTMLayer::LayerType() const { return kXnnLSTMLayer; }

bool xnnLSTMLayer::ShapesFit() const {
  const uint64_t n = static_cast<uint64_t>(cell_dim_);
  // The OutputDim test also catches a wrapped 4 * n: a stored cell count of 2^62 makes it 0, which
  // an empty input weight would match, but OutputDim is then 0 and not 2^62.
  return cell_dim_ >= 0 && input_weight_.Cols() == 4 * n && OutputDim() == n &&
         (n == 0 || (recurrent_weight_.Rows() == n && recurrent_weight_.Cols() == 4 * n &&
                     gate_bias_.Rows() == 4 * n && gate_bias_.Cols() == 1));
}

bool xnnLSTMLayer::Set(const xnnFloatRuntimeMatrix& input_weight,
                       const xnnFloatRuntimeMatrix& recurrent_weight,
                       const xnnFloatRuntimeMatrix& gate_bias) {
  // The division rounds down, so 10 columns give n = 2 and are refused because 4 * 2 is not 10.
  // All tests precede the first copy, which is what leaves the layer unchanged on false.
  const uint64_t n = input_weight.Cols() / 4;
  if (input_weight.Cols() != 4 * n ||
      (n > 0 && (recurrent_weight.Rows() != n || recurrent_weight.Cols() != 4 * n ||
                 gate_bias.Rows() != 4 * n || gate_bias.Cols() != 1))) {
    return false;
  }
  input_weight_.CopyFrom(input_weight);
  recurrent_weight_.CopyFrom(recurrent_weight);
  gate_bias_.CopyFrom(gate_bias);
  cell_dim_ = static_cast<int64_t>(n);
  return true;
}

void xnnLSTMLayer::forwardProp(xnnFloatRuntimeMatrix& x, xnnFloatRuntimeMatrix& y, xnnBufferList&) {
  const uint64_t n = static_cast<uint64_t>(cell_dim_);
  const uint64_t frames = x.Cols();
  xnnEnsureShape(y, OutputDim(), frames);
  if (!ShapesFit() || !xnnInputRowsFit(kLstm, x.Rows(), InputDim()) || frames == 0 || n == 0) {
    return;
  }
  xnnEnsureShape(Gates(), 4 * n, frames);
  xnnEnsureShape(CellWork(), n, 2);  // column 0 the cell, column 1 tanh of it
  xnnFloatGemm(Gates(), input_weight_, x, 0.0f);
  for (uint64_t t = 0; t < frames; ++t) {
    float* g = Gates().Col(t);
    const float* b = gate_bias_.Col(0);
    for (uint64_t r = 0; r < 4 * n; ++r) g[r] += b[r];
  }
  float* cell = CellWork().Col(0);
  float* work = CellWork().Col(1);
  for (uint64_t t = 0; t < frames; ++t) {
    // The recurrent share is added to this frame's gates before any activation is applied. Frame 0
    // has no previous output, so it gets none.
    if (t > 0) {
      xnnFloatRuntimeMatrixView g(Gates());
      g.ColView(t, 1);
      xnnFloatRuntimeMatrixView r(y);
      r.ColView(t - 1, 1);
      xnnFloatGemmAdd(g, recurrent_weight_, r);
    }
    float* g = Gates().Col(t);
    float* cand = g;
    float* in = g + n;
    float* forget = g + 2 * n;
    float* out = g + 3 * n;
    for (uint64_t r = 0; r < n; ++r) forget[r] = xnnHardSigmoid(forget[r]);
    // At frame 0 the cell column may still hold what an earlier call left, so it is not read until
    // that frame has set it.
    if (t > 0) {
      for (uint64_t r = 0; r < n; ++r) cell[r] = forget[r] * cell[r];
    }
    for (uint64_t r = 0; r < n; ++r) {
      in[r] = xnnHardSigmoid(in[r]);
      cand[r] = xnnTanh(cand[r]);
      cell[r] = t > 0 ? std::fma(in[r], cand[r], cell[r]) : in[r] * cand[r];
      // Bounds the state carried to the next frame: 49.5 + 1 * 0.9 = 50.4 is kept as 50. fmax
      // returns the other operand for a NaN, so a NaN cell becomes -50.
      cell[r] = std::fmin(std::fmax(cell[r], -kCellClip), kCellClip);
      work[r] = xnnTanh(cell[r]);
      out[r] = xnnHardSigmoid(out[r]);
      y.Col(t)[r] = out[r] * work[r];
    }
  }
}

void xnnLSTMLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  input_weight_.Serialize(writer);
  recurrent_weight_.Serialize(writer);
  gate_bias_.Serialize(writer);
  WriteInt64(writer, cell_dim_);
  WriteInt64(writer, extra_dim_);
}

bool xnnLSTMLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && input_weight_.Deserialize(reader) &&
         recurrent_weight_.Deserialize(reader) && gate_bias_.Deserialize(reader) &&
         ReadInt64(reader, &cell_dim_) && ReadInt64(reader, &extra_dim_) && ShapesFit();
}

void xnnEmbeddingLayer::WriteLayer(FILE*) { LstmUnsupported("WriteLayer", kEmbedding); }
void xnnEmbeddingLayer::ReadLayer(FILE*) { LstmUnsupported("ReadLayer", kEmbedding); }
int32_t xnnEmbeddingLayer::LayerType() const { return kXnnEmbeddingLayer; }

void xnnEmbeddingLayer::forwardProp(xnnFloatRuntimeMatrix& x, xnnFloatRuntimeMatrix& y,
                                    xnnBufferList&) {
  xnnEnsureShape(y, OutputDim(), x.Cols());
  if (x.Cols() == 0) return;
  const uint64_t symbols = table_.Cols();
  for (uint64_t j = 0; j < x.Cols(); ++j) {
    // Adding 0.5 and truncating rounds to the nearest index: 2.6 becomes 3.1 and picks column 3,
    // -0.3 becomes 0.2 and picks column 0.
    const float v = x.At(0, j) + 0.5f;
    uint64_t index = 0;
    // Converting a float of 2^64 or more to uint64_t is undefined, so it becomes the largest
    // index, which the range test below refuses.
    if (v >= 18446744073709551616.0f) {
      index = UINT64_MAX;
    } else if (v > 0.0f) {  // negative values and NaN give 0
      index = static_cast<uint64_t>(v);
    }
    // A bad index costs only its own frame, which becomes zeros; the remaining frames are still
    // looked up.
    if (index >= symbols) {
      redezur::LogMessage("Error", "forwardProp", kEmbedding, __LINE__).stream()
          << "embedding index out of range [" << index << " >= " << symbols;
      std::fill_n(y.Col(j), y.Rows(), 0.0f);
      continue;
    }
    std::memcpy(y.Col(j), table_.Col(index), table_.Rows() * sizeof(float));
  }
}

void xnnEmbeddingLayer::Serialize(ByteBuffer& writer) const {
  xnnFloatLayer::Serialize(writer);
  table_.Serialize(writer);
}

bool xnnEmbeddingLayer::Deserialize(ByteBuffer& reader) {
  return xnnFloatLayer::Deserialize(reader) && table_.Deserialize(reader);
}

}  // namespace deradudo
