#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/am/xnn_net/layers/layer_file_io.h"
#include "common/engine_core/am/xnn_net/layers/nonlinearities.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/blstm_layer";
constexpr float kCellClip = 50.0f;
constexpr int32_t kBlstmFileKind = 6;

template <class M>
bool Is(const M& m, uint64_t rows, uint64_t cols) {
  if (rows * cols == 0) return m.Rows() * m.Cols() == 0;
  return m.Rows() == rows && m.Cols() == cols;
}

template <class W>
bool DirectionFits(const W& in, const W& rec, const xnnFloatRuntimeMatrix& bias,
                   const xnnFloatRuntimeMatrix& peep, uint64_t input_dim, uint64_t d) {
  return Is(in, input_dim, 4 * d) && Is(rec, d, 4 * d) && Is(bias, 4 * d, 1) && Is(peep, d, 3);
}

void AddBias(xnnRuntimeColumnMatrix<float>& g, const xnnFloatRuntimeMatrix& bias, uint64_t cols) {
  for (uint64_t t = 0; t < cols; ++t) {
    float* c = g.Col(t);
    const float* b = bias.Col(0);
    for (uint64_t r = 0; r < g.Rows(); ++r) c[r] += b[r];
  }
}

template <class W>
constexpr int RecurrentShift() {
  return xnnWeightKind<W>::kMatrixType == kXnnMatrixInt16 ? 3 : 0;
}
}  // namespace

template <class W>
void xnnLstmStep(xnnRuntimeColumnMatrix<float>& gates, uint64_t t, const W& recurrent,
                 xnnRuntimeColumnMatrix<float>* r, W& scratch, int shift,
                 const xnnFloatRuntimeMatrix& peephole, const float* c_prev, float* cell,
                 float* work, float* h) {
  const uint64_t d = gates.Rows() / 4;
  if (r != nullptr) {
    xnnFloatRuntimeMatrixView g(gates);
    g.ColView(t, 1);
    if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
      xnnWeightKind<W>::GemmAdd(g, recurrent, *r);
    } else {
      xnnWeightKind<W>::Quantize(scratch, *r, shift);
      xnnWeightKind<W>::GemmAdd(g, recurrent, scratch);
    }
  }
  float* col = gates.Col(t);
  float* gi = col;
  float* in = col + d;
  float* forget = col + 2 * d;
  float* out = col + 3 * d;
  const float* pi = peephole.Col(0);
  const float* pf = peephole.Col(1);
  const float* po = peephole.Col(2);
  for (uint64_t k = 0; k < d; ++k) {
    if (c_prev != nullptr) {
      in[k] = xnnSigmoid(std::fma(pi[k], c_prev[k], in[k]));
      forget[k] = xnnSigmoid(std::fma(pf[k], c_prev[k], forget[k]));
    } else {
      in[k] = xnnSigmoid(in[k]);
      forget[k] = xnnSigmoid(forget[k]);
    }
    gi[k] = xnnTanh(gi[k]);
    float c = c_prev != nullptr ? std::fma(in[k], gi[k], forget[k] * c_prev[k]) : in[k] * gi[k];
    // maxNum/minNum: a NaN cell becomes -50.
    c = std::fmin(std::fmax(c, -kCellClip), kCellClip);
    cell[k] = c;
    work[k] = xnnTanh(c);
    out[k] = xnnSigmoid(std::fma(po[k], c, out[k]));
    h[k] = out[k] * work[k];
  }
}

template <class W>
xnnBLSTMLayer<W>::xnnBLSTMLayer(const xnnBLSTMLayer<xnnFloatRuntimeMatrix>& source)
    : xnnLayerBase<W>(source.PerBlock()) {
  const auto fw = source.Forward();
  Kind::Quantize(fw_input_weights_, *fw.input_weights, 0);
  Kind::Quantize(fw_recurrent_weights_, *fw.recurrent_weights, 0);
  fw_bias_.CopyFrom(*fw.bias);
  fw_peephole_.CopyFrom(*fw.peephole);
  bidirectional_ = source.Bidirectional();
  if (bidirectional_) {
    const auto bw = source.Backward();
    Kind::Quantize(bw_input_weights_, *bw.input_weights, 0);
    Kind::Quantize(bw_recurrent_weights_, *bw.recurrent_weights, 0);
    bw_bias_.CopyFrom(*bw.bias);
    bw_peephole_.CopyFrom(*bw.peephole);
  }
  cell_dim_ = source.CellDim();
  forward_batch_only_ = source.ForwardBatchOnly();
  input_batch_size_ = source.InputBatchSize();
  output_batch_size_ = source.OutputBatchSize();
}

template <class W>
void xnnBLSTMLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (fp == nullptr) {
      redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "NULL Pointer\n";
      return;
    }
    std::fwrite("Layer", 1, 5, fp);
    xnnFileWriteInt32(fp, kBlstmFileKind);
    xnnFileWriteInt32(fp, this->per_block_ ? 1 : 0);
    xnnFileWriteInt32(fp, static_cast<int32_t>(cell_dim_));
    auto direction = [&](const Direction& dir) {
      for (const W* m : {dir.input_weights, dir.recurrent_weights}) {
        xnnFileWriteFloat(fp, m->MaxAbs());
        xnnFileWriteFloat(fp, m->Scale());
      }
      xnnFileWriteBlock(fp, *dir.input_weights);
      xnnFileWriteBlock(fp, *dir.recurrent_weights);
      xnnFileWriteBlock(fp, *dir.bias);
      xnnFileWriteBlock(fp, *dir.peephole);
    };
    direction(Forward());
    xnnFileWriteInt32(fp, bidirectional_ ? 1 : 0);
    if (bidirectional_) direction(Backward());
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream()
        << "unsupported layer type";
  }
}

template <class W>
void xnnBLSTMLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (fp == nullptr) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "NULL Pointer\n";
      return;
    }
    xnnLayerFileReader in(fp);
    struct Read {
      W input, recurrent;
      xnnFloatRuntimeMatrix bias, peephole;
      Direction View() const { return {&input, &recurrent, &bias, &peephole}; }
    } fw, bw;
    auto direction = [&](Read& r) {
      float q[4] = {};
      bool ok = true;
      for (float& v : q) ok = ok && in.Float(&v);
      ok = ok && in.Block(r.input) && in.Block(r.recurrent) && in.Block(r.bias) &&
           in.Block(r.peephole);
      r.input.SetMaxAbs(q[0]);
      r.input.SetScale(q[1]);
      r.recurrent.SetMaxAbs(q[2]);
      r.recurrent.SetScale(q[3]);
      return ok;
    };
    int32_t per_block = 0, cells = 0, bidirectional = 0;
    const bool ok = in.Int32(&per_block) && in.Int32(&cells) && direction(fw) &&
                    in.Int32(&bidirectional) && (bidirectional != 1 || direction(bw));
    if (!ok) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "short layer record";
      return;
    }
    const Direction bw_view = bw.View();
    // The stored cell count must be the one the weights have.
    if (cells < 0 || static_cast<uint64_t>(cells) * 4 != fw.input.Cols() ||
        !Set(fw.View(), bidirectional == 1 ? &bw_view : nullptr)) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream()
          << "layer shapes do not fit";
      return;
    }
    this->per_block_ = per_block == 1;
  } else {
    (void)fp;
    redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream()
        << "unsupported layer type";
  }
}

template <class W>
int32_t xnnBLSTMLayer<W>::LayerType() const {
  return kXnnBLSTMLayer;
}

template <class W>
bool xnnBLSTMLayer<W>::ShapesFit() const {
  if (cell_dim_ < 0) return false;
  const uint64_t d = static_cast<uint64_t>(cell_dim_);
  const uint64_t in = fw_input_weights_.Rows();
  if (!DirectionFits(fw_input_weights_, fw_recurrent_weights_, fw_bias_, fw_peephole_, in, d)) {
    return false;
  }
  if (bidirectional_) {
    return DirectionFits(bw_input_weights_, bw_recurrent_weights_, bw_bias_, bw_peephole_, in, d);
  }
  return bw_input_weights_.Cols() == 0;
}

template <class W>
bool xnnBLSTMLayer<W>::Set(const Direction& fw, const Direction* bw) {
  const uint64_t d = fw.input_weights->Cols() / 4;
  const uint64_t in = fw.input_weights->Rows();
  if (!DirectionFits(*fw.input_weights, *fw.recurrent_weights, *fw.bias, *fw.peephole, in, d) ||
      (bw && !DirectionFits(*bw->input_weights, *bw->recurrent_weights, *bw->bias, *bw->peephole,
                            in, d))) {
    return false;
  }
  fw_input_weights_ = *fw.input_weights;
  fw_recurrent_weights_ = *fw.recurrent_weights;
  fw_bias_.CopyFrom(*fw.bias);
  fw_peephole_.CopyFrom(*fw.peephole);
  bidirectional_ = bw != nullptr;
  if (bw) {
    bw_input_weights_ = *bw->input_weights;
    bw_recurrent_weights_ = *bw->recurrent_weights;
    bw_bias_.CopyFrom(*bw->bias);
    bw_peephole_.CopyFrom(*bw->peephole);
  } else {
    bw_input_weights_.Resize(0, 0);
    bw_recurrent_weights_.Resize(0, 0);
    bw_bias_.Resize(0, 0);
    bw_peephole_.Resize(0, 0);
  }
  cell_dim_ = static_cast<int64_t>(d);
  return true;
}

template <class W>
xnnFloatRuntimeMatrix* xnnBLSTMLayer<W>::CreateBuffers(xnnBufferList& buffers) {
  buffers.clear();
  for (size_t i = 0; i < BufferCount(); ++i) {
    buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  }
  return buffers.back().get();
}

template <class W>
void xnnBLSTMLayer<W>::ReleaseBuffers(xnnBufferList& buffers) {
  buffers.clear();
}

template <class W>
void xnnBLSTMLayer<W>::ResetState(const xnnBufferList& buffers) {
  if (buffers.size() < BufferCount()) return;
  buffers[3]->Fill(0.0f);
  buffers[4]->Fill(0.0f);
}

template <class W>
void xnnBLSTMLayer<W>::CopyState(const xnnBufferList& from, xnnBufferList& to) {
  const size_t n = BufferCount() - 1;
  if (from.size() < n + 1 || to.size() < n + 1) return;
  for (size_t i = 0; i < n; ++i) to[i]->CopyFrom(*from[i]);
}

template <class W>
void xnnBLSTMLayer<W>::forwardProp(W& x, xnnFloatRuntimeMatrix& y, xnnBufferList& b) {
  const uint64_t d = static_cast<uint64_t>(cell_dim_ < 0 ? 0 : cell_dim_);
  const uint64_t frames = x.Cols();
  if (b.size() < BufferCount() || !ShapesFit() || !xnnInputRowsFit(kSource, x.Rows(), InputDim())) {
    xnnEnsureShape(y, OutputDim(), frames);
    return;
  }
  xnnEnsureShape(*b[0], 4 * d, frames);
  for (size_t i = 1; i <= 4; ++i) xnnEnsureShape(*b[i], d, 1);
  if (bidirectional_) {
    xnnEnsureShape(*b[5], 4 * d, frames);
    xnnEnsureShape(*b[6], d, 1);
    xnnEnsureShape(*b[7], d, 1);
  }
  xnnEnsureShape(y, OutputDim(), frames);
  if (d == 0) return;

  const int64_t n = output_batch_size_;
  uint64_t forward_frames = frames;
  if constexpr (Kind::kMatrixType != kXnnMatrixUint8) {
    if (forward_batch_only_ && n >= 0 && static_cast<uint64_t>(n) < frames) {
      forward_frames = static_cast<uint64_t>(n);
    }
  }
  xnnFloatRuntimeMatrix& gates = *b[0];
  gates.Fill(0.0f);
  if (forward_frames > 0) {
    xnnFloatRuntimeMatrixView g(gates);
    g.ColView(0, forward_frames);
    typename Kind::View xs(x);
    xs.ColView(0, forward_frames);
    Kind::GemmAdd(g, fw_input_weights_, xs);
    AddBias(gates, fw_bias_, forward_frames);
  }
  float* cell = b[1]->Col(0);
  float* work = b[2]->Col(0);
  for (uint64_t t = 0; t < forward_frames; ++t) {
    if (t == 0) {
      xnnLstmStep(gates, t, fw_recurrent_weights_, b[3].get(), scratch_, RecurrentShift<W>(),
                  fw_peephole_, b[4]->Col(0), cell, work, y.Col(t));
    } else {
      xnnFloatRuntimeMatrixView r(y);
      r.ColRowView(t - 1, 1, 0, d);
      xnnLstmStep(gates, t, fw_recurrent_weights_, &r, scratch_, RecurrentShift<W>(), fw_peephole_,
                  cell, cell, work, y.Col(t));
    }
    if (n > 0 && t + 1 == static_cast<uint64_t>(n)) {
      std::memcpy(b[3]->Col(0), y.Col(t), d * sizeof(float));
      std::memcpy(b[4]->Col(0), cell, d * sizeof(float));
    }
  }
  if (!bidirectional_) return;

  xnnFloatRuntimeMatrix& back = *b[5];
  back.Fill(0.0f);
  Kind::GemmAdd(back, bw_input_weights_, x);
  AddBias(back, bw_bias_, frames);
  if (static_cast<int32_t>(frames) < 1) return;
  float* bcell = b[6]->Col(0);
  float* bwork = b[7]->Col(0);
  for (uint64_t t = frames; t-- > 0;) {
    if (t + 1 == frames) {
      xnnLstmStep(back, t, bw_recurrent_weights_, static_cast<xnnFloatRuntimeMatrix*>(nullptr),
                  scratch_, RecurrentShift<W>(), bw_peephole_, nullptr, bcell, bwork, y.Col(t) + d);
    } else {
      xnnFloatRuntimeMatrixView r(y);
      r.ColRowView(t + 1, 1, d, d);
      xnnLstmStep(back, t, bw_recurrent_weights_, &r, scratch_, RecurrentShift<W>(), bw_peephole_,
                  bcell, bcell, bwork, y.Col(t) + d);
    }
  }
}

template <class W>
void xnnBLSTMLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  fw_input_weights_.Serialize(writer);
  bw_input_weights_.Serialize(writer);
  fw_recurrent_weights_.Serialize(writer);
  bw_recurrent_weights_.Serialize(writer);
  fw_bias_.Serialize(writer);
  bw_bias_.Serialize(writer);
  fw_peephole_.Serialize(writer);
  bw_peephole_.Serialize(writer);
  WriteInt8(writer, bidirectional_ ? 1 : 0);
  WriteInt64(writer, cell_dim_);
}

template <class W>
bool xnnBLSTMLayer<W>::Deserialize(ByteBuffer& reader) {
  uint8_t bidirectional = 0;
  const bool ok = xnnLayerItf::Deserialize(reader) && fw_input_weights_.Deserialize(reader) &&
                  bw_input_weights_.Deserialize(reader) &&
                  fw_recurrent_weights_.Deserialize(reader) &&
                  bw_recurrent_weights_.Deserialize(reader) && fw_bias_.Deserialize(reader) &&
                  bw_bias_.Deserialize(reader) && fw_peephole_.Deserialize(reader) &&
                  bw_peephole_.Deserialize(reader) && ReadInt8(reader, &bidirectional) &&
                  ReadInt64(reader, &cell_dim_);
  if (!ok) return false;
  bidirectional_ = bidirectional != 0;
  forward_batch_only_ = false;
  for (W* m :
       {&fw_input_weights_, &bw_input_weights_, &fw_recurrent_weights_, &bw_recurrent_weights_}) {
    xnnRestoreColSums(*m);
  }
  return ShapesFit();
}

template <class W>
void xnnBLSTMLayer<W>::readKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"readKaldiLayerNnet1", kSource};
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kSource, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    float ignored = 0.0f;
    if (Peek(is, true) == '<') {
      std::string token;
      ReadToken(is, true, &token);
      if (token == "<ClipGradient>") {
        ReadBasicType(is, true, &ignored);
      } else if (token == "<LearnRateCoef>") {
        ReadBasicType(is, true, &ignored);
        ExpectToken(is, true, "<ClipGradient>");
        ReadBasicType(is, true, &ignored);
      } else {
        redezur::LogMessage("Error", site.function, kSource, __LINE__).stream()
            << "expect <LearnRateCoef> or <ClipGradient> here";
      }
    }
    auto direction = [&](const char* name, W& in, W& rec, xnnFloatRuntimeMatrix& bias,
                         xnnFloatRuntimeMatrix& peep, bool sets_cells) {
      const std::string n(name);
      xnnReadKaldiMatrix(is, in, site,
                         ("read " + n + " weights applied to the input error").c_str());
      if (sets_cells) cell_dim_ = static_cast<int64_t>(in.Cols() / 4);
      xnnReadKaldiMatrix(is, rec, site,
                         ("read " + n + " weights applied to the recurrent output error").c_str());
      xnnReadKaldiVector(is, bias, 0, site, ("read " + n + " bias error").c_str());
      peep.Resize(0, 0);
      xnnReadKaldiVector(is, peep, 0, site, ("read " + n + " peephole weights pi error").c_str());
      xnnReadKaldiVector(is, peep, 1, site, ("read " + n + " peephole weights pf error").c_str());
      xnnReadKaldiVector(is, peep, 2, site, ("read " + n + " peephole weights po error").c_str());
    };
    direction("forward", fw_input_weights_, fw_recurrent_weights_, fw_bias_, fw_peephole_, true);
    if (bidirectional_) {
      direction("backward", bw_input_weights_, bw_recurrent_weights_, bw_bias_, bw_peephole_,
                false);
    }
  }
}

template void xnnLstmStep<xnnFloatRuntimeMatrix>(xnnRuntimeColumnMatrix<float>&, uint64_t,
                                                 const xnnFloatRuntimeMatrix&,
                                                 xnnRuntimeColumnMatrix<float>*,
                                                 xnnFloatRuntimeMatrix&, int,
                                                 const xnnFloatRuntimeMatrix&, const float*, float*,
                                                 float*, float*);
template void xnnLstmStep<xnnFloat16RuntimeMatrix>(xnnRuntimeColumnMatrix<float>&, uint64_t,
                                                   const xnnFloat16RuntimeMatrix&,
                                                   xnnRuntimeColumnMatrix<float>*,
                                                   xnnFloat16RuntimeMatrix&, int,
                                                   const xnnFloatRuntimeMatrix&, const float*,
                                                   float*, float*, float*);
template void xnnLstmStep<xnnFloat8RuntimeMatrix>(xnnRuntimeColumnMatrix<float>&, uint64_t,
                                                  const xnnFloat8RuntimeMatrix&,
                                                  xnnRuntimeColumnMatrix<float>*,
                                                  xnnFloat8RuntimeMatrix&, int,
                                                  const xnnFloatRuntimeMatrix&, const float*,
                                                  float*, float*, float*);

template class xnnBLSTMLayer<xnnFloatRuntimeMatrix>;
template class xnnBLSTMLayer<xnnFloat16RuntimeMatrix>;
template class xnnBLSTMLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
