/*
 * Adds to every frame a weighted sum of earlier and later frames, one weight per row and tap.
 * forwardProp copies the input as the skip term, adds the taps in the arithmetic of the matrix
 * kind, and finally pushes the block's new frames into the history ring. That order matters, since
 * the taps must see the history as the previous block left it. Past frames and finished output
 * columns live in the caller's buffers, while scratch matrices belong to the thread, so evaluation
 * leaves the layer itself unchanged.
 */
#include "common/engine_core/am/xnn_net/layers/cfsmn_layer.h"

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
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_net/cfsmn_layer";
constexpr int kCfsmnInt16Shift = 3;
constexpr int kHistoryColumnInt16Shift = 4;
constexpr int32_t kCfsmnFileKind = 4;

// A filter has one column per tap and one row per dimension. Order 0 means no filter at all, so it
// must have no columns, whatever its row count.
template <class W>
bool FilterFits(const W& f, int64_t order, int64_t dim) {
  if (order == 0) return f.Cols() == 0;
  return static_cast<int64_t>(f.Cols()) == order && static_cast<int64_t>(f.Rows()) == dim;
}
}  // namespace

template <class W>
xnnCFSMNLayer<W>::xnnCFSMNLayer(const xnnCFSMNLayer<xnnFloatRuntimeMatrix>& source)
    : xnnMemoryLayerBase<W>(source, kCfsmnInt16Shift),
      dim_(static_cast<int64_t>(source.InputDim())) {}

template <class W>
void xnnCFSMNLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (!xnnFileWriteHead(fp, kCfsmnFileKind, this->per_block_, kSource)) return;
    // The quantisation values of both filters are written even when there is no right filter, so
    // the head of the record has a fixed length.
    for (const W* f : {&this->left_, &this->right_}) {
      xnnFileWriteFloat(fp, f->MaxAbs());
      xnnFileWriteFloat(fp, f->Scale());
    }
    for (int64_t v : {this->l_order_, this->r_order_, this->l_stride_, this->r_stride_, dim_}) {
      xnnFileWriteInt32(fp, static_cast<int32_t>(v));
    }
    xnnFileWriteBlock(fp, this->left_);
    // Skipped for order 0; ReadLayer makes the same decision from the stored r_order_, counts[1],
    // before looking for a second block.
    if (this->r_order_ != 0) xnnFileWriteBlock(fp, this->right_);
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "unsupport type\n";
  }
}

template <class W>
void xnnCFSMNLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (!xnnFileReadable(fp, kSource)) return;
    xnnLayerFileReader in(fp);
    int32_t per_block = 0;
    float q[4] = {};
    int32_t counts[5] = {};  // l_order_, r_order_, l_stride_, r_stride_, dim_
    W left, right;
    bool ok = in.Int32(&per_block);
    for (float& v : q) ok = ok && in.Float(&v);
    for (int32_t& v : counts) ok = ok && in.Int32(&v);
    ok = ok && in.Block(left) && (counts[1] == 0 || in.Block(right));
    // Nothing has reached the layer yet, so returning here keeps the old filters. The same holds
    // if SetTaps refuses below.
    if (!ok) {
      xnnLogRefusedRecord(kSource, false);
      return;
    }
    left.SetMaxAbs(q[0]);
    left.SetScale(q[1]);
    right.SetMaxAbs(q[2]);
    right.SetScale(q[3]);
    if (!SetTaps(left, right, counts[0], counts[1], counts[2], counts[3], counts[4])) {
      xnnLogRefusedRecord(kSource, true);
      return;
    }
    this->per_block_ = per_block == 1;
  } else {
    (void)fp;
    redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "unsupport type\n";
  }
}

template <class W>
int32_t xnnCFSMNLayer<W>::LayerType() const {
  return kXnnCFSMNLayer;
}

template <class W>
bool xnnCFSMNLayer<W>::ShapesFit() const {
  return dim_ >= 0 && this->CountsValid() && FilterFits(this->left_, this->l_order_, dim_) &&
         FilterFits(this->right_, this->r_order_, dim_);
}

template <class W>
bool xnnCFSMNLayer<W>::SetTaps(const W& left, const W& right, int64_t l_order, int64_t r_order,
                               int64_t l_stride, int64_t r_stride, int64_t dim) {
  // Each order is checked together with its stride, and each filter against its order, before the
  // first assignment.
  if (dim < 0 || !this->SpanFits(l_order, l_stride) || !this->SpanFits(r_order, r_stride) ||
      !FilterFits(left, l_order, dim) || !FilterFits(right, r_order, dim)) {
    return false;
  }
  this->left_ = left;
  this->right_ = right;
  this->l_order_ = l_order;
  this->r_order_ = r_order;
  this->l_stride_ = l_stride;
  this->r_stride_ = r_stride;
  dim_ = dim;
  return true;
}

template <class W>
void xnnCFSMNLayer<W>::forwardProp(W& x, xnnFloatRuntimeMatrix& y, xnnBufferList& buffers) {
  const int64_t n = static_cast<int64_t>(x.Cols());
  // The output may have fewer columns than the input: only columns before end are produced, while
  // the taps may look at all n input frames.
  const int64_t end = this->BlockEnd(n);
  // Done ahead of the checks so that a refused call still returns an output of the expected shape.
  xnnEnsureShape(y, x.Rows(), static_cast<uint64_t>(end));
  if (buffers.size() < 2 || !ShapesFit() || !xnnInputRowsFit(kSource, x.Rows(), InputDim())) {
    return;
  }
  xnnFloatRuntimeMatrix& history = *buffers.front();
  // Columns start .. end - 1 are computed; the history moves on even when
  // the output ring already held every column.
  const int64_t start = this->TakeRingColumns(n, buffers, y);

  // The input as floats: the frames copied out, the skip term and history.
  const xnnRuntimeColumnMatrix<float>* xf = nullptr;
  if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    xf = &x;
  } else {
    // The quantised kinds need float frames twice: for the skip term here and for the history,
    // which is kept in float.
    Kind::Dequantize(DequantisedWork(), x);
    xf = &DequantisedWork();
  }
  const uint64_t rows = x.Rows();
  for (int64_t t = start; t < end; ++t) {
    // Overwriting the column starts the sum at the skip term, so the taps below can add to it
    // without clearing anything.
    std::memcpy(y.Col(t), xf->Col(t), rows * sizeof(float));
  }
  const int64_t h =
      static_cast<int64_t>(history.CopyRingColumns(this->HistoryLength(), PastWork()));
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    // One column of running sums for each filter, used by the int16 path.
    xnnEnsureShape(SumWork(), rows, 2);
  }

  for (int64_t t = start; t < end; ++t) {
    float* yc = y.Col(t);
    if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
      // s is a column of PastWork when from_history is set and of the input block otherwise; j
      // picks the filter column. With weight 0.5, tapped value 2 and skip term 1, the row becomes
      // 2.
      this->ForEachTap(t, n, h, [&](const W& f, int64_t j, bool from_history, int64_t s) {
        const float* fc = f.Col(j);
        const float* v = from_history ? PastWork().Col(s) : x.Col(s);
        for (uint64_t r = 0; r < rows; ++r) yc[r] = std::fma(fc[r], v[r], yc[r]);
      });
    } else if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
      // Code products of the block's taps summed per filter and scaled once;
      // a history column is quantised on its own for its tap.
      float* a = SumWork().Col(0);
      float* b = SumWork().Col(1);
      std::fill_n(a, rows, 0.0f);
      std::fill_n(b, rows, 0.0f);
      this->ForEachTap(t, n, h, [&](const W& f, int64_t j, bool from_history, int64_t s) {
        const int16_t* fc = f.Col(j);
        if (from_history) {
          xnnFloatRuntimeMatrixView p(PastWork());
          p.ColView(static_cast<uint64_t>(s), 1);
          QuantizeActivationsInt16(OneWork(), p, kHistoryColumnInt16Shift);
          // A history column has a scale of its own, unlike the block's shared one, so its
          // products are scaled and added at once instead of joining the sums.
          const float factor = f.Scale() * OneWork().Scale();
          const int16_t* q = OneWork().Col(0);
          for (uint64_t r = 0; r < rows; ++r) {
            yc[r] += factor * static_cast<float>(int32_t{fc[r]} * q[r]);
          }
          return;
        }
        // The filter is recognised by its address, so this relies on ForEachTap passing left_
        // itself and not a copy.
        float* acc = &f == &this->left_ ? a : b;
        const int16_t* v = x.Col(s);
        // The largest product of two int16 codes is 2^30, which fits in int32; the running sum is
        // kept in float, where many taps cannot overflow an integer.
        for (uint64_t r = 0; r < rows; ++r) acc[r] += static_cast<float>(int32_t{fc[r]} * v[r]);
      });
      // Left and right filters have different scales, which is why their sums were kept apart
      // until now.
      const float left_factor = this->left_.Scale() * x.Scale();
      for (uint64_t r = 0; r < rows; ++r) yc[r] += left_factor * a[r];
      const float right_factor = this->right_.Scale() * x.Scale();
      for (uint64_t r = 0; r < rows; ++r) yc[r] += right_factor * b[r];
    } else {
      this->ForEachTap(t, n, h, [&](const W& f, int64_t j, bool from_history, int64_t s) {
        const uint8_t* fc = f.Col(j);
        const float fm = f.Min(), fs = f.Scale();
        const W* v = &x;
        if (from_history) {
          xnnFloatRuntimeMatrixView p(PastWork());
          p.ColView(static_cast<uint64_t>(s), 1);
          QuantizeActivationsUint8(OneWork(), p, 0);
          v = &OneWork();
          // OneWork holds just the one quantised column, so the history index no longer applies.
          s = 0;
        }
        const float vm = v->Min(), vs = v->Scale();
        const uint8_t* vc = v->Col(static_cast<uint64_t>(s));
        for (uint64_t r = 0; r < rows; ++r) {
          // A uint8 code stands for min + scale x code, so both factors are decoded before
          // multiplying. With min -1 and scale 0.5, code 4 is 1.0.
          yc[r] += (vm + vs * static_cast<float>(vc[r])) * (fm + fs * static_cast<float>(fc[r]));
        }
      });
    }
  }

  // History: the frames new in this block, at most l_order_ x l_stride_.
  const int64_t pushed = std::min<int64_t>(n, this->window_shift_);
  for (int64_t j = 0; j < this->window_shift_; ++j) {
    this->StepHistory(history, j < pushed ? xf->Col(j) : nullptr, rows);
  }
}

template <class W>
void xnnCFSMNLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  this->left_.Serialize(writer);
  this->right_.Serialize(writer);
  WriteInt64(writer, this->l_order_);
  WriteInt64(writer, this->r_order_);
  WriteInt64(writer, this->l_stride_);
  WriteInt64(writer, this->r_stride_);
  WriteInt64(writer, dim_);
}

template <class W>
bool xnnCFSMNLayer<W>::Deserialize(ByteBuffer& reader) {
  // Reads in the order Serialize writes, directly into the members. ShapesFit comes last because
  // it needs the orders, strides and dimension as well as the filters; after a false return the
  // layer must not be evaluated.
  return xnnLayerItf::Deserialize(reader) && this->left_.Deserialize(reader) &&
         this->right_.Deserialize(reader) && ReadInt64(reader, &this->l_order_) &&
         ReadInt64(reader, &this->r_order_) && ReadInt64(reader, &this->l_stride_) &&
         ReadInt64(reader, &this->r_stride_) && ReadInt64(reader, &dim_) && ShapesFit();
}

template <class W>
void xnnCFSMNLayer<W>::ReadKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"ReadKaldiLayerNnet1", kSource};
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kSource, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    // The options precede the matrices in the body, and the right order decides whether a second
    // matrix is read.
    this->ReadKaldiOptions(is, nullptr);
    xnnReadKaldiMatrix(is, this->left_, site, "read left filter matrix error");
    if (this->r_order_ != 0)
      xnnReadKaldiMatrix(is, this->right_, site, "read right filter matrix error");
  }
}

template class xnnCFSMNLayer<xnnFloatRuntimeMatrix>;
template class xnnCFSMNLayer<xnnFloat16RuntimeMatrix>;
template class xnnCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
