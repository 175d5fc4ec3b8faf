/*
 * Evaluates, loads and saves a feed-forward memory layer with float, int16 or 8-bit weights.
 * forwardProp takes the input through project_, bias_ and a ReLU to the hidden size, through
 * linearity_ back to the projection size, then adds filter taps over past and future projections
 * plus the input itself. Past projections live in a ring buffer passed in by the caller, so the
 * blocks of a stream must come in order and with the same buffers. ReadLayer installs its record
 * through Set, while Deserialize and the Kaldi reader fill the members directly; forwardProp tests
 * the shapes again.
 */
#include "common/engine_core/am/xnn_net/layers/deep_cfsmn_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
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
constexpr const char* kSource = "common/engine_core/am/xnn_net/deep_cfsmn_layer";
// Used for int16 weights and activations alike; the 8-bit conversions in this layer pass shift 0.
constexpr int kDeepCfsmnInt16Shift = 3;
constexpr int32_t kDeepCfsmnFileKind = 5;

// An expected size of 0 matches a matrix with either dimension 0. With r_order_ = 0, for example,
// a 0 x 0 right_ passes although proj_size_ rows are asked for.
template <class M>
bool Is(const M& m, int64_t rows, int64_t cols) {
  // Sizes come from the file: their product could overflow.
  if (rows == 0 || cols == 0) return m.Rows() == 0 || m.Cols() == 0;
  return static_cast<int64_t>(m.Rows()) == rows && static_cast<int64_t>(m.Cols()) == cols;
}

// Dequantised element r of column c of a weight or activation matrix.
[[maybe_unused]] inline float Value(const xnnFloatRuntimeMatrix& m, uint64_t r, uint64_t c) {
  return m.At(r, c);
}
[[maybe_unused]] inline float Value(const xnnFloat16RuntimeMatrix& m, uint64_t r, uint64_t c) {
  return m.Scale() * static_cast<float>(m.At(r, c));
}
// These codes carry an offset: minimum -1, scale 0.5 and code 3 give -1 + 0.5 * 3 = 0.5. Because
// of it raw code products cannot simply be summed and scaled once, as the int16 path does.
[[maybe_unused]] inline float Value(const xnnFloat8RuntimeMatrix& m, uint64_t r, uint64_t c) {
  return m.Min() + m.Scale() * static_cast<float>(m.At(r, c));
}
}  // namespace

// Strides, orders and the two memory filters are left to the base constructor. The bias stays
// float because it seeds the float hidden activations in forwardProp.
template <class W>
xnnDeepCFSMNLayer<W>::xnnDeepCFSMNLayer(const xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>& source)
    : xnnMemoryLayerBase<W>(source, kDeepCfsmnInt16Shift),
      hid_size_(source.HidSize()),
      proj_size_(static_cast<int64_t>(source.InputDim())) {
  const int shift = Kind::kMatrixType == kXnnMatrixInt16 ? kDeepCfsmnInt16Shift : 0;
  Kind::Quantize(linearity_, source.Linearity(), shift);
  Kind::Quantize(project_, source.Project(), shift);
  bias_.CopyFrom(source.Bias());
}

// Stores the int16 form only. ReadLayer depends on this exact sequence: head, four pairs of
// maximum and scale, six counts narrowed to 32 bits, then the matrices with the bias last.
template <class W>
void xnnDeepCFSMNLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (!xnnFileWriteHead(fp, kDeepCfsmnFileKind, this->per_block_, kSource)) return;
    for (const W* m : {&this->left_, &this->right_, &linearity_, &project_}) {
      xnnFileWriteFloat(fp, m->MaxAbs());
      xnnFileWriteFloat(fp, m->Scale());
    }
    for (int64_t v : {hid_size_, this->l_order_, this->r_order_, this->l_stride_, this->r_stride_,
                      proj_size_}) {
      xnnFileWriteInt32(fp, static_cast<int32_t>(v));
    }
    xnnFileWriteBlock(fp, this->left_);
    // Left out when there is no look-ahead filter, though its maximum and scale were still written
    // above. The reader makes the same distinction from r_order.
    if (this->r_order_ != 0) xnnFileWriteBlock(fp, this->right_);
    xnnFileWriteBlock(fp, linearity_);
    xnnFileWriteBlock(fp, project_);
    xnnFileWriteBlock(fp, bias_);
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "unsupport type\n";
  }
}

// Collects the record in local matrices and hands them to Set, so a short or misfitting record
// leaves the layer's parameters unchanged. The int16 and float forms have different layouts.
template <class W>
void xnnDeepCFSMNLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat8RuntimeMatrix>::value) {
    (void)fp;
    redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "unsupport type\n";
  } else {
    if (!xnnFileReadable(fp, kSource)) return;
    xnnLayerFileReader in(fp);
    W left, right, linearity, project;
    xnnFloatRuntimeMatrix bias;
    int32_t per_block = 0;
    bool ok = true;
    Parameters p{&left, &right, &linearity, &bias, &project, 0, 0, 0, 0, 0, 0};
    // After the first failed read the remaining fields become 0 and ok stays false, so the caller
    // needs just one test at the end.
    auto counts = [&](std::initializer_list<int64_t*> fields) {
      for (int64_t* f : fields) {
        int32_t v = 0;
        ok = ok && in.Int32(&v);
        *f = v;
      }
    };
    bool end_tag = true;
    if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
      float q[8] = {};
      ok = in.Int32(&per_block);
      for (float& v : q) ok = ok && in.Float(&v);
      counts({&p.hid_size, &p.l_order, &p.r_order, &p.l_stride, &p.r_stride, &p.proj_size});
      ok = ok && in.Block(left) && (p.r_order == 0 || in.Block(right)) && in.Block(linearity) &&
           in.Block(project) && in.Block(bias);
      // The order must match the pairs in the file: entry i takes q[2i] as maximum and q[2i + 1]
      // as scale, so linearity, at i = 2, gets q[4] and q[5].
      W* quantised[4] = {&left, &right, &linearity, &project};
      for (int i = 0; i < 4; ++i) {
        quantised[i]->SetMaxAbs(q[2 * i]);
        quantised[i]->SetScale(q[2 * i + 1]);
      }
    } else {
      // The exported float form: counts, all five matrices, an end tag.
      counts({&p.l_order, &p.r_order, &p.l_stride, &p.r_stride});
      ok = ok && in.Block(left) && in.Block(right) && in.Block(linearity) && in.Block(project) &&
           in.Block(bias);
      char tag[10] = {};
      // Compares exactly ten bytes, with no terminating zero in the file. A mismatch is logged
      // below, but the record is still offered to Set.
      end_tag = ok && in.Bytes(tag, sizeof(tag)) && std::memcmp(tag, "TFLayerEnd", 10) == 0;
      // The float form does not store these two sizes, so they come from the column counts, and
      // Set then checks them against the other matrices.
      p.proj_size = static_cast<int64_t>(linearity.Cols());
      p.hid_size = static_cast<int64_t>(project.Cols());
    }
    if (!ok) {
      xnnLogRefusedRecord(kSource, false);
      return;
    }
    if (!end_tag) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "Unmatched Token\n";
    }
    if (!Set(p)) {
      xnnLogRefusedRecord(kSource, true);
      return;
    }
    // Set does not touch this flag, so it is applied separately once the record has been accepted.
    if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value)
      this->per_block_ = per_block == 1;
  }
}

template <class W>
int32_t xnnDeepCFSMNLayer<W>::LayerType() const {
  return kXnnDeepCFSMNLayer;
}

// Both weight matrices hold one output unit per column. With projection 512, hidden size 2048 and
// left order 20, project_ is 512 x 2048, linearity_ 2048 x 512, left_ 512 x 20 and bias_ 2048 x 1.
template <class W>
bool xnnDeepCFSMNLayer<W>::ShapesFit() const {
  return this->CountsValid() && hid_size_ >= 0 && proj_size_ >= 0 &&
         Is(this->left_, proj_size_, this->l_order_) &&
         Is(this->right_, proj_size_, this->r_order_) && Is(linearity_, hid_size_, proj_size_) &&
         Is(project_, proj_size_, hid_size_) && Is(bias_, hid_size_, 1);
}

// Assembles a scratch layer because ShapesFit works on members, and copies from it only on
// success. All five pointers are dereferenced, right included, so a layer without look-ahead still
// has to pass an empty matrix.
template <class W>
bool xnnDeepCFSMNLayer<W>::Set(const Parameters& p) {
  xnnDeepCFSMNLayer<W> candidate;
  candidate.left_ = *p.left;
  candidate.right_ = *p.right;
  candidate.linearity_ = *p.linearity;
  candidate.bias_.CopyFrom(*p.bias);
  candidate.project_ = *p.project;
  candidate.l_order_ = p.l_order;
  candidate.r_order_ = p.r_order;
  candidate.l_stride_ = p.l_stride;
  candidate.r_stride_ = p.r_stride;
  candidate.hid_size_ = p.hid_size;
  candidate.proj_size_ = p.proj_size;
  if (!candidate.ShapesFit()) return false;
  this->left_ = candidate.left_;
  this->right_ = candidate.right_;
  linearity_ = candidate.linearity_;
  bias_.CopyFrom(candidate.bias_);
  project_ = candidate.project_;
  this->l_order_ = p.l_order;
  this->r_order_ = p.r_order;
  this->l_stride_ = p.l_stride;
  this->r_stride_ = p.r_stride;
  hid_size_ = p.hid_size;
  proj_size_ = p.proj_size;
  return true;
}

// Computes output columns start to end - 1. Input columns from end on are projected too, since
// they can serve as future context, but they get no output column in this call.
template <class W>
void xnnDeepCFSMNLayer<W>::forwardProp(W& x, xnnFloatRuntimeMatrix& y, xnnBufferList& buffers) {
  constexpr bool kFloat = std::is_same<W, xnnFloatRuntimeMatrix>::value;
  const int shift = Kind::kMatrixType == kXnnMatrixInt16 ? kDeepCfsmnInt16Shift : 0;
  const int64_t n = static_cast<int64_t>(x.Cols());
  const int64_t end = this->BlockEnd(n);
  xnnEnsureShape(y, OutputDim(), static_cast<uint64_t>(end));
  if (buffers.size() < 2 || !ShapesFit() || !xnnInputRowsFit(kSource, x.Rows(), InputDim())) {
    return;
  }
  xnnFloatRuntimeMatrix& history = *buffers.front();
  const int64_t start = this->TakeRingColumns(n, buffers, y);
  // Nothing new to compute: the history is left as it is.
  if (end - start < 1) return;
  const int64_t m = n - start;
  const uint64_t rows = OutputDim();

  // Hidden layer and projection of every input column from start on.
  typename Kind::View xs(x);
  xs.ColView(static_cast<uint64_t>(start), static_cast<uint64_t>(m));
  xnnEnsureShape(HiddenWork(), static_cast<uint64_t>(hid_size_), static_cast<uint64_t>(m));
  // GemmAdd accumulates, so the bias goes in first and the product is added on top, before the
  // ReLU.
  xnnFillColumns(HiddenWork(), bias_);
  Kind::GemmAdd(HiddenWork(), project_, xs);
  for (uint64_t k = 0; k < HiddenWork().Cols(); ++k)
    ReluInPlace(HiddenWork().Col(k), HiddenWork().Rows());
  xnnEnsureShape(ProjWork(), rows, static_cast<uint64_t>(m));
  // This product has no bias, and the work matrix may still hold values from an earlier call, so
  // it must be zeroed.
  ProjWork().Fill(0.0f);
  if constexpr (kFloat) {
    Kind::GemmAdd(ProjWork(), linearity_, HiddenWork());
  } else {
    Kind::Quantize(HiddenQuantWork(), HiddenWork(), shift);
    Kind::GemmAdd(ProjWork(), linearity_, HiddenQuantWork());
    Kind::Quantize(ProjQuantWork(), ProjWork(), shift);
  }
  // The projection of the current frame is the starting value of the output; the filter taps and
  // the skip input are added to it below.
  for (int64_t t = start; t < end; ++t) {
    std::memcpy(y.Col(t), ProjWork().Col(t - start), rows * sizeof(float));
  }
  // Taken before the new projections are pushed at the end, so the taps see only frames that
  // precede this block. h is the number of columns actually obtained.
  const int64_t h =
      static_cast<int64_t>(history.CopyRingColumns(this->HistoryLength(), PastWork()));
  if constexpr (!kFloat) {
    // The past gets a quantisation of its own, so its scale can differ from that of
    // ProjQuantWork().
    Kind::Quantize(PastQuantWork(), PastWork(), shift);
    // Covers the whole input, which is why the skip term is indexed by t while the projections are
    // indexed by t - start.
    Kind::Dequantize(SkipWork(), x);
  }

  for (int64_t t = start; t < end; ++t) {
    const int64_t u = t - start;
    float* yc = y.Col(t);
    if constexpr (kFloat) {
      // Each call supplies a filter matrix f, its tap column j, and the source column s in either
      // the past or the current projections. The taps are element-wise: row r of the filter weighs
      // only row r of the projection.
      this->ForEachTap(u, m, h, [&](const W& f, int64_t j, bool from_history, int64_t s) {
        const float* fc = f.Col(j);
        const float* v = from_history ? PastWork().Col(s) : ProjWork().Col(s);
        for (uint64_t r = 0; r < rows; ++r) yc[r] = std::fma(fc[r], v[r], yc[r]);
      });
      const float* skip = x.Col(t);
      for (uint64_t r = 0; r < rows; ++r) yc[r] += skip[r];
    } else if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
      // Code products summed per group, each group scaled once.
      xnnEnsureShape(SumsWork(), rows, 3);
      SumsWork().Fill(0.0f);
      float* in_block = SumsWork().Col(0);
      float* from_past = SumsWork().Col(1);
      float* right = SumsWork().Col(2);
      this->ForEachTap(u, m, h, [&](const W& f, int64_t j, bool from_history, int64_t s) {
        const int16_t* fc = f.Col(j);
        const int16_t* v = from_history ? PastQuantWork().Col(s) : ProjQuantWork().Col(s);
        // Products may share a sum only if they share a scale, hence three groups. The right
        // filter is recognised by its address, and its group is scaled below with the current
        // block's scale.
        float* acc = &f == &this->right_ ? right : from_history ? from_past : in_block;
        // Both int16 operands are promoted to int, where even -32768 * -32768 = 2^30 fits; the sum
        // is kept in float, so many taps cannot overflow an integer.
        for (uint64_t r = 0; r < rows; ++r) acc[r] += static_cast<float>(fc[r] * v[r]);
      });
      const float a = this->left_.Scale() * ProjQuantWork().Scale();
      const float b = this->left_.Scale() * PastQuantWork().Scale();
      const float c = this->right_.Scale() * ProjQuantWork().Scale();
      const float* skip = SkipWork().Col(t);
      for (uint64_t r = 0; r < rows; ++r) {
        yc[r] += a * in_block[r] + b * from_past[r] + c * right[r] + skip[r];
      }
    } else {
      this->ForEachTap(u, m, h, [&](const W& f, int64_t j, bool from_history, int64_t s) {
        const W& v = from_history ? PastQuantWork() : ProjQuantWork();
        for (uint64_t r = 0; r < rows; ++r) {
          // Both factors are dequantised for each element, as the offsets in the 8-bit codes rule
          // out one common scale.
          yc[r] += Value(v, r, static_cast<uint64_t>(s)) * Value(f, r, static_cast<uint64_t>(j));
        }
      });
      const float* skip = SkipWork().Col(t);
      for (uint64_t r = 0; r < rows; ++r) yc[r] += skip[r];
    }
  }

  // History of projections, at most l_order_ x l_stride_ of them.
  auto push = [&](int64_t i) {
    // The history receives the float projections, not the filtered output. An index outside the m
    // computed columns passes a null pointer instead of reading past the matrix.
    this->StepHistory(history, i >= 0 && i < m ? ProjWork().Col(i) : nullptr, rows);
  };
  // A shift shorter than the history pushes each column computed for this block, end - start in
  // number; otherwise exactly window_shift_ steps are made.
  if (static_cast<uint64_t>(this->window_shift_) < this->HistoryLength()) {
    for (int64_t i = 0; i < end - start; ++i) push(i);
  } else {
    // Fixed before the loop, since the pushes themselves may change the ring count. With an empty
    // ring, look-ahead 5 and shift 10, columns 5 to 14 are pushed; if m is 12, the last three are
    // null.
    const int64_t o = history.RingCount() == 0 ? this->lookahead_frames_ : 0;
    for (int64_t i = 0; i < this->window_shift_; ++i) push(o + i);
  }
}

// The caller's name is passed in so that saving and loading can be told apart in the log.
template <class W>
void xnnDeepCFSMNLayer<W>::LogBody(const char* function) const {
  redezur::LogMessage("Information", function, kSource, __LINE__).stream()
      << function << ": l_order_=" << this->l_order_ << ", r_order_=" << this->r_order_
      << ", l_stride_=" << this->l_stride_ << ", r_stride_=" << this->r_stride_
      << ", hid_size_=" << hid_size_ << ", proj_size_=" << proj_size_
      << "window_size_=" << this->window_size_ << ", window_shift_" << this->window_shift_;
}

// Differs from the WriteLayer layout: right_ is written even when r_order_ is 0, the bias sits
// between linearity_ and project_, and the counts keep 64 bits.
template <class W>
void xnnDeepCFSMNLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  this->left_.Serialize(writer);
  this->right_.Serialize(writer);
  linearity_.Serialize(writer);
  bias_.Serialize(writer);
  project_.Serialize(writer);
  for (int64_t v :
       {this->l_order_, this->r_order_, this->l_stride_, this->r_stride_, hid_size_, proj_size_}) {
    WriteInt64(writer, v);
  }
  LogBody("Serialize");
}

// Fills the members as it reads, so a false return can leave them partly replaced. The geometry is
// logged before ShapesFit, which makes a refused layer's sizes visible too.
template <class W>
bool xnnDeepCFSMNLayer<W>::Deserialize(ByteBuffer& reader) {
  const bool ok = xnnLayerItf::Deserialize(reader) && this->left_.Deserialize(reader) &&
                  this->right_.Deserialize(reader) && linearity_.Deserialize(reader) &&
                  bias_.Deserialize(reader) && project_.Deserialize(reader) &&
                  ReadInt64(reader, &this->l_order_) && ReadInt64(reader, &this->r_order_) &&
                  ReadInt64(reader, &this->l_stride_) && ReadInt64(reader, &this->r_stride_) &&
                  ReadInt64(reader, &hid_size_) && ReadInt64(reader, &proj_size_);
  if (!ok) return false;
  // Just these two matrices take part in GemmAdd; forwardProp reads left_ and right_ tap by tap.
  xnnRestoreColSums(linearity_);
  xnnRestoreColSums(project_);
  LogBody("Deserialize");
  return ShapesFit();
}

// The options must be read first, because r_order_ decides whether a right filter follows. The
// matrices have no shape check here, so a misfit shows up at the next ShapesFit call.
template <class W>
void xnnDeepCFSMNLayer<W>::ReadKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"ReadKaldiLayerNnet1", kSource};
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kSource, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    this->ReadKaldiOptions(is, &hid_size_);
    xnnReadKaldiMatrix(is, this->left_, site, "read left filter matrix error");
    if (this->r_order_ != 0)
      xnnReadKaldiMatrix(is, this->right_, site, "read right filter matrix error");
    xnnReadKaldiMatrix(is, linearity_, site, "read linearity matrix error");
    xnnReadKaldiMatrix(is, project_, site, "read project matrix error");
    xnnReadKaldiVector(is, bias_, 0, site, "read forward bias error");
  }
}

// A further weight kind would fall into the last branch of forwardProp and need its own Value
// overload.
template class xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>;
template class xnnDeepCFSMNLayer<xnnFloat16RuntimeMatrix>;
template class xnnDeepCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
