/*
 * Runs a recurrent layer over a block of frames in one or two directions, and loads, stores and
 * quantises its parameters. For each direction forwardProp has InputPart prepare the gates of the
 * whole block, then calls Step and Project frame by frame; the projected values land in y, where
 * the next frame reads them back as recurrent input. Buffers 4 and 5 carry the forward output and
 * cell between blocks, while the backward pass starts afresh each time. However the parameters
 * were loaded, forwardProp runs ShapesFit before using them.
 */
#include "common/engine_core/am/xnn_net/layers/projected_blstm_layer.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "common/engine_core/am/xnn_net/layer_body_io.h"
#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/project_blstm_layer";

// Weights keep inputs as rows and outputs as columns, so products use the transpose. With 3
// inputs, D = 4 and P = 2 the input weights are 3 x 16, the projection 4 x 2, the recurrent
// weights 2 x 16, the bias 16 x 1 and the peepholes 4 x 3, one column each for pi, pf and po.
template <class D>
bool DirectionFits(const D& dir, uint64_t input_dim, uint64_t d, uint64_t p) {
  return xnnHasShape(*dir.input_weights, input_dim, 4 * d) && xnnHasShape(*dir.projection, d, p) &&
         xnnHasShape(*dir.recurrent_weights, p, 4 * d) && xnnHasShape(*dir.bias, 4 * d, 1) &&
         xnnHasShape(*dir.peephole, d, 3);
}
}  // namespace

// For the float kind this signature is the copy constructor, so a member added to the class must
// be copied here too.
template <class W>
xnnProjectedBLSTMLayer<W>::xnnProjectedBLSTMLayer(
    const xnnProjectedBLSTMLayer<xnnFloatRuntimeMatrix>& source)
    : xnnRecurrentLayerBase<W>(source), proj_dim_(source.ProjDim()) {
  const auto fw = source.Forward();
  Kind::Quantize(fw_input_weights_, *fw.input_weights, 0);
  Kind::Quantize(fw_recurrent_weights_, *fw.recurrent_weights, 0);
  Kind::Quantize(fw_projection_, *fw.projection, 0);
  // Bias and peepholes stay float in every kind, because InputPart and Step apply them to float
  // gates.
  fw_bias_.CopyFrom(*fw.bias);
  fw_peephole_.CopyFrom(*fw.peephole);
  if (this->bidirectional_) {
    const auto bw = source.Backward();
    Kind::Quantize(bw_input_weights_, *bw.input_weights, 0);
    Kind::Quantize(bw_recurrent_weights_, *bw.recurrent_weights, 0);
    Kind::Quantize(bw_projection_, *bw.projection, 0);
    bw_bias_.CopyFrom(*bw.bias);
    bw_peephole_.CopyFrom(*bw.peephole);
  }
}

// Only logs: nothing reaches the file. Serialize is the way to store this layer.
template <class W>
void xnnProjectedBLSTMLayer<W>::WriteLayer(FILE* /*fp*/) {
  redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream()
      << "unsupported layer type";
}

template <class W>
void xnnProjectedBLSTMLayer<W>::ReadLayer(FILE* /*fp*/) {
  redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "unsupported layer type";
}

template <class W>
int32_t xnnProjectedBLSTMLayer<W>::LayerType() const {
  return kXnnProjectedBLSTMLayer;
}

template <class W>
bool xnnProjectedBLSTMLayer<W>::ShapesFit() const {
  if (this->cell_dim_ < 0 || proj_dim_ < 0) return false;
  const uint64_t d = static_cast<uint64_t>(this->cell_dim_), p = static_cast<uint64_t>(proj_dim_);
  const uint64_t in = fw_input_weights_.Rows();
  if (!DirectionFits(Forward(), in, d, p)) return false;
  if (this->bidirectional_) return DirectionFits(Backward(), in, d, p);
  // OutputDim adds the backward recurrent rows whatever the direction flag says, so a one-way
  // layer must have none, or y would get rows that no pass fills.
  return bw_recurrent_weights_.Rows() == 0;
}

// Checks both directions before the first assignment, so a refused set leaves the layer as it was.
// The pointers are only read during the call.
template <class W>
bool xnnProjectedBLSTMLayer<W>::Set(const Direction& fw, const Direction* bw) {
  // The division drops a remainder, which the shape check then catches: 18 columns give d = 4, and
  // 4 * 4 = 16 does not match 18.
  const uint64_t d = fw.input_weights->Cols() / 4, p = fw.projection->Cols();
  const uint64_t in = fw.input_weights->Rows();
  if (!DirectionFits(fw, in, d, p) || (bw && !DirectionFits(*bw, in, d, p))) return false;
  fw_input_weights_ = *fw.input_weights;
  fw_projection_ = *fw.projection;
  fw_recurrent_weights_ = *fw.recurrent_weights;
  fw_bias_.CopyFrom(*fw.bias);
  fw_peephole_.CopyFrom(*fw.peephole);
  this->bidirectional_ = bw != nullptr;
  if (bw) {
    bw_input_weights_ = *bw->input_weights;
    bw_projection_ = *bw->projection;
    bw_recurrent_weights_ = *bw->recurrent_weights;
    bw_bias_.CopyFrom(*bw->bias);
    bw_peephole_.CopyFrom(*bw->peephole);
  }
  this->cell_dim_ = static_cast<int64_t>(d);
  proj_dim_ = static_cast<int64_t>(p);
  return true;
}

// Since the product is added, column t must still be zero in these rows when the call is made.
template <class W>
void xnnProjectedBLSTMLayer<W>::Project(const W& projection, xnnFloatRuntimeMatrix& m,
                                        xnnFloatRuntimeMatrix& y, uint64_t t, uint64_t first) {
  xnnFloatRuntimeMatrixView out(y);
  out.ColRowView(t, 1, first, static_cast<uint64_t>(proj_dim_));
  if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    Kind::GemmAdd(out, projection, m);
  } else {
    // Step uses the same scratch matrix for the recurrent input, but is done with it before
    // Project runs, so neither may expect its contents to survive the other.
    Kind::Quantize(this->Scratch(), m, this->QuantShift());
    Kind::GemmAdd(out, projection, this->Scratch());
  }
}

template <class W>
void xnnProjectedBLSTMLayer<W>::forwardProp(W& x, xnnFloatRuntimeMatrix& y, xnnBufferList& b) {
  const uint64_t frames = x.Cols();
  xnnEnsureShape(y, OutputDim(), frames);
  // Project accumulates into y, so old contents would leak into the result. It also means that a
  // block refused below yields zeros of the right shape.
  y.Fill(0.0f);
  if (b.size() < BufferCount() || !ShapesFit() || !xnnInputRowsFit(kSource, x.Rows(), InputDim())) {
    return;
  }
  const uint64_t d = static_cast<uint64_t>(this->cell_dim_), p = static_cast<uint64_t>(proj_dim_);
  xnnEnsureShape(*b[0], 4 * d, frames);
  for (size_t i : {1, 2, 3, 5}) xnnEnsureShape(*b[i], d, 1);
  xnnEnsureShape(*b[4], p, 1);
  if (this->bidirectional_) {
    xnnEnsureShape(*b[6], 4 * d, frames);
    for (size_t i : {7, 8, 9}) xnnEnsureShape(*b[i], d, 1);
  }
  if (d == 0 || frames == 0) return;
  const int64_t n = this->output_batch_size_;

  xnnFloatRuntimeMatrix& gates = *b[0];
  // The input part needs no recurrence, so it is computed for all frames in one product; only the
  // recurrent term has to go frame by frame.
  this->InputPart(gates, fw_input_weights_, x, fw_bias_, frames);
  b[3]->Fill(0.0f);
  float* cell = b[1]->Col(0);
  float* work = b[2]->Col(0);
  for (uint64_t t = 0; t < frames; ++t) {
    // The first frame continues from the previous block: its recurrent output comes from buffer 4
    // and its cell from buffer 5, which stay untouched until the save below.
    if (t == 0) {
      this->Step(gates, t, fw_recurrent_weights_, b[4].get(), fw_peephole_, b[5]->Col(0), cell,
                 work, b[3]->Col(0));
    } else {
      xnnFloatRuntimeMatrixView r(y);
      r.ColRowView(t - 1, 1, 0, p);
      // The cell is updated in place, which works because Step reads element k of the previous
      // cell before it writes element k of the new one.
      this->Step(gates, t, fw_recurrent_weights_, &r, fw_peephole_, cell, cell, work, b[3]->Col(0));
    }
    Project(fw_projection_, *b[3], y, t, 0);
    // The next block starts n frames later, so the state to carry is the one after frame n - 1,
    // not after the last frame. With n = 20 and 30 frames it is saved at t = 19, and frames 20 to
    // 29 only serve as look-ahead. With n = 0 or fewer than n frames the carried state is not
    // updated.
    if (n > 0 && t + 1 == static_cast<uint64_t>(n)) {
      std::memcpy(b[4]->Col(0), y.Col(t), p * sizeof(float));
      std::memcpy(b[5]->Col(0), cell, d * sizeof(float));
    }
  }
  if (!this->bidirectional_) return;

  xnnFloatRuntimeMatrix& back = *b[6];
  this->InputPart(back, bw_input_weights_, x, bw_bias_, frames);
  b[9]->Fill(0.0f);
  float* bcell = b[7]->Col(0);
  float* bwork = b[8]->Col(0);
  // The decrement sits in the condition because t is unsigned: 3 frames are visited as 2, 1, 0.
  // The last frame has no successor, so it gets neither recurrent input nor previous cell.
  for (uint64_t t = frames; t-- > 0;) {
    if (t + 1 == frames) {
      this->Step(back, t, bw_recurrent_weights_, nullptr, bw_peephole_, nullptr, bcell, bwork,
                 b[9]->Col(0));
    } else {
      // Backward outputs occupy rows P to 2P - 1, below the forward ones, so the recurrent input
      // is that part of the following column.
      xnnFloatRuntimeMatrixView r(y);
      r.ColRowView(t + 1, 1, p, p);
      this->Step(back, t, bw_recurrent_weights_, &r, bw_peephole_, bcell, bcell, bwork,
                 b[9]->Col(0));
    }
    Project(bw_projection_, *b[9], y, t, p);
  }
}

// The order is the stored format and must match Deserialize. Backward matrices are written for a
// one-way layer too, so the sequence of fields never varies.
template <class W>
void xnnProjectedBLSTMLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  for (const W* m : {&fw_input_weights_, &bw_input_weights_, &fw_projection_, &bw_projection_,
                     &fw_recurrent_weights_, &bw_recurrent_weights_}) {
    m->Serialize(writer);
  }
  for (const xnnFloatRuntimeMatrix* m : {&fw_bias_, &bw_bias_, &fw_peephole_, &bw_peephole_}) {
    m->Serialize(writer);
  }
  WriteInt8(writer, this->bidirectional_ ? 1 : 0);
  WriteInt64(writer, this->cell_dim_);
  WriteInt64(writer, proj_dim_);
}

// The dimensions come after the matrices, so shapes can be checked only at the end. A false return
// may leave the layer partly overwritten.
template <class W>
bool xnnProjectedBLSTMLayer<W>::Deserialize(ByteBuffer& reader) {
  if (!xnnLayerItf::Deserialize(reader)) return false;
  for (W* m : {&fw_input_weights_, &bw_input_weights_, &fw_projection_, &bw_projection_,
               &fw_recurrent_weights_, &bw_recurrent_weights_}) {
    if (!m->Deserialize(reader)) return false;
    xnnRestoreColSums(*m);
  }
  for (xnnFloatRuntimeMatrix* m : {&fw_bias_, &bw_bias_, &fw_peephole_, &bw_peephole_}) {
    if (!m->Deserialize(reader)) return false;
  }
  uint8_t bidirectional = 0;
  if (!ReadInt8(reader, &bidirectional) || !ReadInt64(reader, &this->cell_dim_) ||
      !ReadInt64(reader, &proj_dim_)) {
    return false;
  }
  this->bidirectional_ = bidirectional != 0;
  return ShapesFit();
}

template <class W>
void xnnProjectedBLSTMLayer<W>::readKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"readKaldiLayerNnet1", kSource};
  // The branch must be resolved at compile time: ReadKaldiDirection takes float matrices, so the
  // reading code would not compile for the quantised kinds.
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kSource, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    if (Peek(is, true) == '<') {
      int32_t stated_cells = 0;  // not used: the first matrix decides
      ExpectToken(is, true, "<CellDim>");
      ReadBasicType(is, true, &stated_cells);
    }
    // The value is read just to move the stream on to the matrices; Step clips the cell with its
    // own constant.
    if (Peek(is, true) == '<') {
      float ignored = 0.0f;
      ExpectToken(is, true, "<ClipGradient>");
      ReadBasicType(is, true, &ignored);
    }
    // The base's direction, then the projection (its rows give proj_dim_).
    auto direction = [&](const char* name, W& in, W& rec, xnnFloatRuntimeMatrix& bias,
                         xnnFloatRuntimeMatrix& peep, W& proj, bool sets_dims) {
      this->ReadKaldiDirection(is, site, name, in, rec, bias, peep, sets_dims);
      const std::string rec_error =
          "read " + std::string(name) + " weights applied to the recurrent output error";
      xnnReadKaldiMatrix(is, proj, site, rec_error.c_str());
      // The stored projection is D x P, so its columns give P. The backward call leaves the
      // dimensions alone, and a mismatch there surfaces in ShapesFit.
      if (sets_dims) proj_dim_ = static_cast<int64_t>(proj.Cols());
    };
    direction("forward", fw_input_weights_, fw_recurrent_weights_, fw_bias_, fw_peephole_,
              fw_projection_, true);
    if (this->bidirectional_) {
      direction("backward", bw_input_weights_, bw_recurrent_weights_, bw_bias_, bw_peephole_,
                bw_projection_, false);
    }
  }
}

// The header declares these instantiations extern and the member bodies are here, so another
// weight kind needs a line in both places.
template class xnnProjectedBLSTMLayer<xnnFloatRuntimeMatrix>;
template class xnnProjectedBLSTMLayer<xnnFloat16RuntimeMatrix>;
template class xnnProjectedBLSTMLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
