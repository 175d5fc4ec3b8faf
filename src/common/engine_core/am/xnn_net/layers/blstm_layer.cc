/*
 * Runs a peephole LSTM over a block of frames, with an optional second pass from the last frame
 * back to the first. Set and the readers fill one group of matrices per direction, and ShapesFit
 * guards evaluation against groups that disagree. In forwardProp the input part is computed for
 * many frames at once, then Step goes frame by frame because each needs its neighbour's output and
 * cell. The forward state lives in the caller's buffers, not in the layer, so successive blocks of
 * one stream must bring the same buffers back.
 */
#include "common/engine_core/am/xnn_net/layers/blstm_layer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/am/xnn_net/layers/layer_file_io.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/blstm_layer";
constexpr int32_t kBlstmFileKind = 6;

// The shapes all follow from the cell count d: each cell has four columns in both weight matrices
// and four bias rows, plus three peephole values. For d = 2 and 5 inputs that means 5 x 8, 2 x 8,
// 8 x 1 and 2 x 3.
template <class W>
bool DirectionFits(const W& in, const W& rec, const xnnFloatRuntimeMatrix& bias,
                   const xnnFloatRuntimeMatrix& peep, uint64_t input_dim, uint64_t d) {
  return xnnHasShape(in, input_dim, 4 * d) && xnnHasShape(rec, d, 4 * d) &&
         xnnHasShape(bias, 4 * d, 1) && xnnHasShape(peep, d, 3);
}
}  // namespace

template <class W>
xnnBLSTMLayer<W>::xnnBLSTMLayer(const xnnBLSTMLayer<xnnFloatRuntimeMatrix>& source)
    : xnnRecurrentLayerBase<W>(source), forward_batch_only_(source.ForwardBatchOnly()) {
  const auto fw = source.Forward();
  // Only the two weight matrices are quantised; bias and peepholes remain float in every kind.
  Kind::Quantize(fw_input_weights_, *fw.input_weights, 0);
  Kind::Quantize(fw_recurrent_weights_, *fw.recurrent_weights, 0);
  fw_bias_.CopyFrom(*fw.bias);
  fw_peephole_.CopyFrom(*fw.peephole);
  // For a forward-only source the backward matrices stay empty, which ShapesFit requires and
  // OutputDim counts on.
  if (this->bidirectional_) {
    const auto bw = source.Backward();
    Kind::Quantize(bw_input_weights_, *bw.input_weights, 0);
    Kind::Quantize(bw_recurrent_weights_, *bw.recurrent_weights, 0);
    bw_bias_.CopyFrom(*bw.bias);
    bw_peephole_.CopyFrom(*bw.peephole);
  }
}

template <class W>
void xnnBLSTMLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (!xnnFileWriteHead(fp, kBlstmFileKind, this->per_block_, kSource)) return;
    xnnFileWriteInt32(fp, static_cast<int32_t>(this->cell_dim_));
    auto direction = [&](const Direction& dir) {
      // Both pairs of quantisation values precede the matrices, input weights first; ReadLayer
      // collects them in the same order as q[0] to q[3].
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
    // The flag sits between the two directions, so a reader knows whether a second one follows
    // before it tries to read it.
    xnnFileWriteInt32(fp, this->bidirectional_ ? 1 : 0);
    if (this->bidirectional_) direction(Backward());
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream()
        << "unsupported layer type";
  }
}

template <class W>
void xnnBLSTMLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (!xnnFileReadable(fp, kSource)) return;
    xnnLayerFileReader in(fp);
    // Everything is loaded into these temporaries first, so a short or misfitting record does not
    // disturb the layer.
    struct Read {
      W input, recurrent;
      xnnFloatRuntimeMatrix bias, peephole;
      Direction View() const { return {&input, &recurrent, &bias, &peephole}; }
    } fw, bw;
    auto direction = [&](Read& r) {
      float q[4] = {};
      bool ok = true;
      // Once one read fails, ok short-circuits the rest, so nothing more is taken from the file.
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
    // The order of the operands is the order of the record. A backward direction is read only when
    // the flag is exactly 1; any other value means forward only.
    const bool ok = in.Int32(&per_block) && in.Int32(&cells) && direction(fw) &&
                    in.Int32(&bidirectional) && (bidirectional != 1 || direction(bw));
    if (!ok) {
      xnnLogRefusedRecord(kSource, false);
      return;
    }
    const Direction bw_view = bw.View();
    // The stored cell count must be the one the weights have.
    if (cells < 0 || static_cast<uint64_t>(cells) * 4 != fw.input.Cols() ||
        !Set(fw.View(), bidirectional == 1 ? &bw_view : nullptr)) {
      xnnLogRefusedRecord(kSource, true);
      return;
    }
    // Set has accepted the matrices by now, so the flag changes together with them or not at all.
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
  if (this->cell_dim_ < 0) return false;
  const uint64_t d = static_cast<uint64_t>(this->cell_dim_);
  const uint64_t in = fw_input_weights_.Rows();
  if (!DirectionFits(fw_input_weights_, fw_recurrent_weights_, fw_bias_, fw_peephole_, in, d)) {
    return false;
  }
  if (this->bidirectional_) {
    return DirectionFits(bw_input_weights_, bw_recurrent_weights_, bw_bias_, bw_peephole_, in, d);
  }
  // OutputDim adds the columns of both directions, so leftover backward weights would claim output
  // rows that the forward pass never fills.
  return bw_input_weights_.Cols() == 0;
}

template <class W>
bool xnnBLSTMLayer<W>::Set(const Direction& fw, const Direction* bw) {
  // The division drops a remainder, but the shape check then catches it: 10 columns give d = 2,
  // and 4 x 2 is not 10, so the weights are refused.
  const uint64_t d = fw.input_weights->Cols() / 4;
  const uint64_t in = fw.input_weights->Rows();
  if (!DirectionFits(*fw.input_weights, *fw.recurrent_weights, *fw.bias, *fw.peephole, in, d) ||
      (bw && !DirectionFits(*bw->input_weights, *bw->recurrent_weights, *bw->bias, *bw->peephole,
                            in, d))) {
    return false;
  }
  // Assignments start only after both directions have passed, which is what keeps a refused call
  // from changing anything.
  fw_input_weights_ = *fw.input_weights;
  fw_recurrent_weights_ = *fw.recurrent_weights;
  fw_bias_.CopyFrom(*fw.bias);
  fw_peephole_.CopyFrom(*fw.peephole);
  this->bidirectional_ = bw != nullptr;
  if (bw) {
    bw_input_weights_ = *bw->input_weights;
    bw_recurrent_weights_ = *bw->recurrent_weights;
    bw_bias_.CopyFrom(*bw->bias);
    bw_peephole_.CopyFrom(*bw->peephole);
  } else {
    // Clears a backward direction left by an earlier call, so that OutputDim falls back to the
    // forward cells alone.
    bw_input_weights_.Resize(0, 0);
    bw_recurrent_weights_.Resize(0, 0);
    bw_bias_.Resize(0, 0);
    bw_peephole_.Resize(0, 0);
  }
  this->cell_dim_ = static_cast<int64_t>(d);
  return true;
}

template <class W>
void xnnBLSTMLayer<W>::forwardProp(W& x, xnnFloatRuntimeMatrix& y, xnnBufferList& b) {
  const uint64_t d = static_cast<uint64_t>(this->cell_dim_ < 0 ? 0 : this->cell_dim_);
  const uint64_t frames = x.Cols();
  if (b.size() < BufferCount() || !ShapesFit() || !xnnInputRowsFit(kSource, x.Rows(), InputDim())) {
    // A refused call still gives the output its expected shape, but computes no values for it.
    xnnEnsureShape(y, OutputDim(), frames);
    return;
  }
  // Forward buffers: 0 holds the gate inputs, 1 the running cell, 2 scratch for Step, 3 and 4 the
  // output and cell carried between blocks. The backward pass uses 5, 6 and 7 like 0, 1 and 2 and
  // has no carried pair.
  xnnEnsureShape(*b[0], 4 * d, frames);
  for (size_t i = 1; i <= 4; ++i) xnnEnsureShape(*b[i], d, 1);
  if (this->bidirectional_) {
    xnnEnsureShape(*b[5], 4 * d, frames);
    xnnEnsureShape(*b[6], d, 1);
    xnnEnsureShape(*b[7], d, 1);
  }
  xnnEnsureShape(y, OutputDim(), frames);
  if (d == 0) return;

  const int64_t n = this->output_batch_size_;
  uint64_t forward_frames = frames;
  if constexpr (Kind::kMatrixType != kXnnMatrixUint8) {
    // Leaves out the forward pass over look-ahead frames. With 20 frames and an output batch of
    // 12, frames 12 to 19 get no new forward rows, while the backward pass still covers all 20.
    // The uint8 kind ignores the setting.
    if (forward_batch_only_ && n >= 0 && static_cast<uint64_t>(n) < frames) {
      forward_frames = static_cast<uint64_t>(n);
    }
  }
  xnnFloatRuntimeMatrix& gates = *b[0];
  // This part depends on no earlier output, so it can be done for the whole run before the frame
  // loop; Step adds the recurrent part to it.
  this->InputPart(gates, fw_input_weights_, x, fw_bias_, forward_frames);
  float* cell = b[1]->Col(0);
  float* work = b[2]->Col(0);
  for (uint64_t t = 0; t < forward_frames; ++t) {
    // Frame 0 continues from the carried output and cell, which must still hold what the previous
    // block saved.
    if (t == 0) {
      this->Step(gates, t, fw_recurrent_weights_, b[3].get(), fw_peephole_, b[4]->Col(0), cell,
                 work, y.Col(t));
    } else {
      xnnFloatRuntimeMatrixView r(y);
      // The previous output is read straight from column t - 1 of y, rows 0 to d - 1, where the
      // forward half was just written. From here on the cell is updated in place.
      r.ColRowView(t - 1, 1, 0, d);
      this->Step(gates, t, fw_recurrent_weights_, &r, fw_peephole_, cell, cell, work, y.Col(t));
    }
    // The state is saved at the last frame of the output batch, not of the block, because the next
    // block starts right after it. For n = 12 that is t = 11. If n is not positive or exceeds the
    // frames run, the carried state stays as it was.
    if (n > 0 && t + 1 == static_cast<uint64_t>(n)) {
      std::memcpy(b[3]->Col(0), y.Col(t), d * sizeof(float));
      std::memcpy(b[4]->Col(0), cell, d * sizeof(float));
    }
  }
  if (!this->bidirectional_) return;

  xnnFloatRuntimeMatrix& back = *b[5];
  this->InputPart(back, bw_input_weights_, x, bw_bias_, frames);
  if (static_cast<int32_t>(frames) < 1) return;
  float* bcell = b[6]->Col(0);
  float* bwork = b[7]->Col(0);
  // The test comes before the decrement, so three frames are visited as 2, 1, 0 and the unsigned
  // index never goes below zero inside the body.
  for (uint64_t t = frames; t-- > 0;) {
    if (t + 1 == frames) {
      // The last frame has no successor, so the pass starts without a recurrent input or a
      // previous cell. Its output goes below the forward rows, at offset d.
      this->Step(back, t, bw_recurrent_weights_, nullptr, bw_peephole_, nullptr, bcell, bwork,
                 y.Col(t) + d);
    } else {
      xnnFloatRuntimeMatrixView r(y);
      // Rows d to 2d - 1 of column t + 1 hold the backward output of the frame just done.
      r.ColRowView(t + 1, 1, d, d);
      this->Step(back, t, bw_recurrent_weights_, &r, bw_peephole_, bcell, bcell, bwork,
                 y.Col(t) + d);
    }
  }
}

template <class W>
void xnnBLSTMLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  // The two directions alternate, matrix by matrix, and the direction flag and cell count come
  // last. Deserialize has to read in this same order.
  fw_input_weights_.Serialize(writer);
  bw_input_weights_.Serialize(writer);
  fw_recurrent_weights_.Serialize(writer);
  bw_recurrent_weights_.Serialize(writer);
  fw_bias_.Serialize(writer);
  bw_bias_.Serialize(writer);
  fw_peephole_.Serialize(writer);
  bw_peephole_.Serialize(writer);
  WriteInt8(writer, this->bidirectional_ ? 1 : 0);
  WriteInt64(writer, this->cell_dim_);
}

template <class W>
bool xnnBLSTMLayer<W>::Deserialize(ByteBuffer& reader) {
  uint8_t bidirectional = 0;
  // Members are overwritten as the reads succeed, so after a false return the layer may hold a
  // mixture and must not be evaluated.
  const bool ok = xnnLayerItf::Deserialize(reader) && fw_input_weights_.Deserialize(reader) &&
                  bw_input_weights_.Deserialize(reader) &&
                  fw_recurrent_weights_.Deserialize(reader) &&
                  bw_recurrent_weights_.Deserialize(reader) && fw_bias_.Deserialize(reader) &&
                  bw_bias_.Deserialize(reader) && fw_peephole_.Deserialize(reader) &&
                  bw_peephole_.Deserialize(reader) && ReadInt8(reader, &bidirectional) &&
                  ReadInt64(reader, &this->cell_dim_);
  if (!ok) return false;
  this->bidirectional_ = bidirectional != 0;
  // The body does not store this setting, so a loaded layer starts with the full forward pass and
  // the owner has to set it again.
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
    // The options are optional: a '<' means a token comes before the matrices. Their values matter
    // only to training, so they are read merely to move past them.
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
    this->ReadKaldiDirection(is, site, "forward", fw_input_weights_, fw_recurrent_weights_,
                             fw_bias_, fw_peephole_, true);
    if (this->bidirectional_) {
      this->ReadKaldiDirection(is, site, "backward", bw_input_weights_, bw_recurrent_weights_,
                               bw_bias_, bw_peephole_, false);
    }
  }
}

template class xnnBLSTMLayer<xnnFloatRuntimeMatrix>;
template class xnnBLSTMLayer<xnnFloat16RuntimeMatrix>;
template class xnnBLSTMLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
