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

template <class W>
bool FilterFits(const W& f, int64_t order, int64_t dim) {
  if (order == 0) return f.Cols() == 0;
  return static_cast<int64_t>(f.Cols()) == order && static_cast<int64_t>(f.Rows()) == dim;
}
}  // namespace

template <class W>
xnnCFSMNLayer<W>::xnnCFSMNLayer(const xnnCFSMNLayer<xnnFloatRuntimeMatrix>& source)
    : xnnLayerBase<W>(source.PerBlock()),
      l_order_(source.LOrder()),
      r_order_(source.ROrder()),
      l_stride_(source.LStride()),
      r_stride_(source.RStride()),
      dim_(static_cast<int64_t>(source.InputDim())),
      window_size_(source.WindowSize()),
      window_shift_(source.WindowShift()) {
  const int shift = Kind::kMatrixType == kXnnMatrixInt16 ? kCfsmnInt16Shift : 0;
  Kind::Quantize(left_, source.LeftFilter(), shift);
  Kind::Quantize(right_, source.RightFilter(), shift);
  this->lookahead_frames_ = source.LookaheadFrames();
}

template <class W>
void xnnCFSMNLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (fp == nullptr) {
      redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "NULL Pointer\n";
      return;
    }
    std::fwrite("Layer", 1, 5, fp);
    xnnFileWriteInt32(fp, kCfsmnFileKind);
    xnnFileWriteInt32(fp, this->per_block_ ? 1 : 0);
    for (const W* f : {&left_, &right_}) {
      xnnFileWriteFloat(fp, f->MaxAbs());
      xnnFileWriteFloat(fp, f->Scale());
    }
    for (int64_t v : {l_order_, r_order_, l_stride_, r_stride_, dim_}) {
      xnnFileWriteInt32(fp, static_cast<int32_t>(v));
    }
    xnnFileWriteBlock(fp, left_);
    if (r_order_ != 0) xnnFileWriteBlock(fp, right_);
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "unsupport type\n";
  }
}

template <class W>
void xnnCFSMNLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (fp == nullptr) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "NULL Pointer\n";
      return;
    }
    xnnLayerFileReader in(fp);
    int32_t per_block = 0;
    float q[4] = {};
    int32_t counts[5] = {};  // l_order_, r_order_, l_stride_, r_stride_, dim_
    W left, right;
    bool ok = in.Int32(&per_block);
    for (float& v : q) ok = ok && in.Float(&v);
    for (int32_t& v : counts) ok = ok && in.Int32(&v);
    ok = ok && in.Block(left) && (counts[1] == 0 || in.Block(right));
    if (!ok) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "short layer record";
      return;
    }
    left.SetMaxAbs(q[0]);
    left.SetScale(q[1]);
    right.SetMaxAbs(q[2]);
    right.SetScale(q[3]);
    if (!SetTaps(left, right, counts[0], counts[1], counts[2], counts[3], counts[4])) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream()
          << "layer shapes do not fit";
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
  return dim_ >= 0 && l_order_ >= 0 && r_order_ >= 0 && l_stride_ >= 0 && r_stride_ >= 0 &&
         FilterFits(left_, l_order_, dim_) && FilterFits(right_, r_order_, dim_);
}

template <class W>
bool xnnCFSMNLayer<W>::SetTaps(const W& left, const W& right, int64_t l_order, int64_t r_order,
                               int64_t l_stride, int64_t r_stride, int64_t dim) {
  if (dim < 0 || l_order < 0 || r_order < 0 || l_stride < 0 || r_stride < 0 ||
      !FilterFits(left, l_order, dim) || !FilterFits(right, r_order, dim)) {
    return false;
  }
  left_ = left;
  right_ = right;
  l_order_ = l_order;
  r_order_ = r_order;
  l_stride_ = l_stride;
  r_stride_ = r_stride;
  dim_ = dim;
  return true;
}

template <class W>
xnnFloatRuntimeMatrix* xnnCFSMNLayer<W>::CreateBuffers(xnnBufferList& buffers) {
  buffers.clear();
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>(InputDim(), HistoryLength()));
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  return buffers.back().get();
}

template <class W>
void xnnCFSMNLayer<W>::ResetState(const xnnBufferList& buffers) {
  if (!buffers.empty()) buffers.front()->ResetRing();
}

template <class W>
void xnnCFSMNLayer<W>::forwardProp(W& x, xnnFloatRuntimeMatrix& y, xnnBufferList& buffers) {
  const int64_t n = static_cast<int64_t>(x.Cols());
  const int64_t end =
      std::max<int64_t>(0, std::min<int64_t>(window_shift_ + this->lookahead_frames_, n));
  xnnEnsureShape(y, x.Rows(), static_cast<uint64_t>(end));
  if (buffers.size() < 2 || !ShapesFit() || !xnnInputRowsFit(kSource, x.Rows(), InputDim())) {
    return;
  }
  xnnFloatRuntimeMatrix& history = *buffers.front();
  const xnnFloatRuntimeMatrix& out_ring = *buffers.back();
  const int64_t start = std::min<int64_t>(n, static_cast<int64_t>(out_ring.RingCount()));
  // Columns start .. end - 1 are computed; the history moves on even when
  // the output ring already held every column.
  xnnCopyOldestRingColumns(out_ring, static_cast<uint64_t>(start), y);

  // The input as floats: the frames copied out, the skip term and history.
  const xnnRuntimeColumnMatrix<float>* xf = nullptr;
  if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    xf = &x;
  } else {
    Kind::Dequantize(dequantised_, x);
    xf = &dequantised_;
  }
  const uint64_t rows = x.Rows();
  for (int64_t t = start; t < end; ++t) {
    std::memcpy(y.Col(t), xf->Col(t), rows * sizeof(float));
  }
  const int64_t h = static_cast<int64_t>(history.CopyRingColumns(HistoryLength(), past_));
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    xnnEnsureShape(sum_, rows, 2);
  }

  for (int64_t t = start; t < end; ++t) {
    float* yc = y.Col(t);
    if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
      for (int64_t j = 0; j < l_order_; ++j) {
        const int64_t s = t - j * l_stride_;
        const float* f = left_.Col(j);
        const float* v = nullptr;
        if (s >= 0) {
          v = x.Col(s);
        } else if (h + s >= 0) {
          v = past_.Col(h + s);
        } else {
          continue;  // before the start of the utterance: zero
        }
        for (uint64_t r = 0; r < rows; ++r) yc[r] = std::fma(f[r], v[r], yc[r]);
      }
      for (int64_t k = 1; k <= r_order_; ++k) {
        const int64_t s = t + k * r_stride_;
        if (s >= n) continue;
        const float* f = right_.Col(k - 1);
        const float* v = x.Col(s);
        for (uint64_t r = 0; r < rows; ++r) yc[r] = std::fma(f[r], v[r], yc[r]);
      }
    } else if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
      float* a = sum_.Col(0);
      float* b = sum_.Col(1);
      std::fill_n(a, rows, 0.0f);
      std::fill_n(b, rows, 0.0f);
      for (int64_t j = 0; j < l_order_; ++j) {
        const int64_t s = t - j * l_stride_;
        const int16_t* f = left_.Col(j);
        if (s >= 0) {
          const int16_t* v = x.Col(s);
          for (uint64_t r = 0; r < rows; ++r) a[r] += static_cast<float>(int32_t{f[r]} * v[r]);
        } else if (h + s >= 0) {
          xnnFloatRuntimeMatrixView p(past_);
          p.ColView(static_cast<uint64_t>(h + s), 1);
          QuantizeActivationsInt16(one_, p, kHistoryColumnInt16Shift);
          const float factor = left_.Scale() * one_.Scale();
          const int16_t* q = one_.Col(0);
          for (uint64_t r = 0; r < rows; ++r) {
            yc[r] += factor * static_cast<float>(int32_t{f[r]} * q[r]);
          }
        }
      }
      const float left_factor = left_.Scale() * x.Scale();
      for (uint64_t r = 0; r < rows; ++r) yc[r] += left_factor * a[r];
      for (int64_t k = 1; k <= r_order_; ++k) {
        const int64_t s = t + k * r_stride_;
        if (s >= n) continue;
        const int16_t* f = right_.Col(k - 1);
        const int16_t* v = x.Col(s);
        for (uint64_t r = 0; r < rows; ++r) b[r] += static_cast<float>(int32_t{f[r]} * v[r]);
      }
      const float right_factor = right_.Scale() * x.Scale();
      for (uint64_t r = 0; r < rows; ++r) yc[r] += right_factor * b[r];
    } else {
      const float xm = x.Min(), xs = x.Scale();
      for (int64_t j = 0; j < l_order_; ++j) {
        const int64_t s = t - j * l_stride_;
        const uint8_t* f = left_.Col(j);
        const float fm = left_.Min(), fs = left_.Scale();
        if (s >= 0) {
          const uint8_t* v = x.Col(s);
          for (uint64_t r = 0; r < rows; ++r) {
            yc[r] += (xm + xs * static_cast<float>(v[r])) * (fm + fs * static_cast<float>(f[r]));
          }
        } else if (h + s >= 0) {
          xnnFloatRuntimeMatrixView p(past_);
          p.ColView(static_cast<uint64_t>(h + s), 1);
          QuantizeActivationsUint8(one_, p, 0);
          const float qm = one_.Min(), qs = one_.Scale();
          const uint8_t* q = one_.Col(0);
          for (uint64_t r = 0; r < rows; ++r) {
            yc[r] += (qm + qs * static_cast<float>(q[r])) * (fm + fs * static_cast<float>(f[r]));
          }
        }
      }
      for (int64_t k = 1; k <= r_order_; ++k) {
        const int64_t s = t + k * r_stride_;
        if (s >= n) continue;
        const uint8_t* f = right_.Col(k - 1);
        const float fm = right_.Min(), fs = right_.Scale();
        const uint8_t* v = x.Col(s);
        for (uint64_t r = 0; r < rows; ++r) {
          yc[r] += (xm + xs * static_cast<float>(v[r])) * (fm + fs * static_cast<float>(f[r]));
        }
      }
    }
  }

  // History: the frames new in this block, at most l_order_ x l_stride_.
  const uint64_t need = HistoryLength();
  const int64_t pushed = std::min<int64_t>(n, window_shift_);
  for (int64_t j = 0; j < window_shift_; ++j) {
    if (history.RingCount() >= 1 && history.RingCount() >= need) history.PopColumn();
    if (j < pushed) history.PushColumn(xf->Col(j), rows);
  }
}

template <class W>
void xnnCFSMNLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  left_.Serialize(writer);
  right_.Serialize(writer);
  WriteInt64(writer, l_order_);
  WriteInt64(writer, r_order_);
  WriteInt64(writer, l_stride_);
  WriteInt64(writer, r_stride_);
  WriteInt64(writer, dim_);
}

template <class W>
bool xnnCFSMNLayer<W>::Deserialize(ByteBuffer& reader) {
  return xnnLayerItf::Deserialize(reader) && left_.Deserialize(reader) &&
         right_.Deserialize(reader) && ReadInt64(reader, &l_order_) &&
         ReadInt64(reader, &r_order_) && ReadInt64(reader, &l_stride_) &&
         ReadInt64(reader, &r_stride_) && ReadInt64(reader, &dim_) && ShapesFit();
}

template <class W>
void xnnCFSMNLayer<W>::ReadKaldiLayerNnet1(std::istream& is) {
  const xnnReaderSite site{"ReadKaldiLayerNnet1", kSource};
  if constexpr (!std::is_same<W, xnnFloatRuntimeMatrix>::value) {
    redezur::LogMessage("Error", site.function, kSource, __LINE__).stream() << "unsupport type\n";
    return;
  } else {
    auto ReadInt = [&](int64_t* v) {
      int32_t x = 0;
      ReadBasicType(is, true, &x);
      *v = x;
    };
    float ignored = 0.0f;
    while (Peek(is, true) == '<') {
      std::string token;
      ReadToken(is, true, &token);
      if (token == "<LOrder>") {
        ReadInt(&l_order_);
      } else if (token == "<ROrder>") {
        ReadInt(&r_order_);
      } else if (token == "<LStride>") {
        ReadInt(&l_stride_);
      } else if (token == "<RStride>") {
        ReadInt(&r_stride_);
      } else if (token == "<MaxNorm>" || token == "<LearnRateCoef>" ||
                 token == "<BiasLearnRateCoef>" || token == "<clip_gradient>") {
        ReadBasicType(is, true, &ignored);
      } else {
        break;  // any other token ends the options
      }
    }
    xnnReadKaldiMatrix(is, left_, site, "read left filter matrix error");
    if (r_order_ != 0) xnnReadKaldiMatrix(is, right_, site, "read right filter matrix error");
  }
}

template class xnnCFSMNLayer<xnnFloatRuntimeMatrix>;
template class xnnCFSMNLayer<xnnFloat16RuntimeMatrix>;
template class xnnCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
