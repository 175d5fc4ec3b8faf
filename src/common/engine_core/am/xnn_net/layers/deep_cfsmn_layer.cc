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
constexpr int kDeepCfsmnInt16Shift = 3;
constexpr int32_t kDeepCfsmnFileKind = 5;

template <class M>
bool Is(const M& m, int64_t rows, int64_t cols) {
  if (rows * cols == 0) return m.Rows() * m.Cols() == 0;
  return static_cast<int64_t>(m.Rows()) == rows && static_cast<int64_t>(m.Cols()) == cols;
}

// Dequantised element r of column c of a weight or activation matrix.
[[maybe_unused]] inline float Value(const xnnFloatRuntimeMatrix& m, uint64_t r, uint64_t c) {
  return m.At(r, c);
}
[[maybe_unused]] inline float Value(const xnnFloat16RuntimeMatrix& m, uint64_t r, uint64_t c) {
  return m.Scale() * static_cast<float>(m.At(r, c));
}
[[maybe_unused]] inline float Value(const xnnFloat8RuntimeMatrix& m, uint64_t r, uint64_t c) {
  return m.Min() + m.Scale() * static_cast<float>(m.At(r, c));
}
}  // namespace

template <class W>
xnnDeepCFSMNLayer<W>::xnnDeepCFSMNLayer(const xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>& source)
    : xnnLayerBase<W>(source.PerBlock()),
      l_order_(source.LOrder()),
      r_order_(source.ROrder()),
      l_stride_(source.LStride()),
      r_stride_(source.RStride()),
      hid_size_(source.HidSize()),
      proj_size_(static_cast<int64_t>(source.InputDim())),
      window_size_(source.WindowSize()),
      window_shift_(source.WindowShift()) {
  const int shift = Kind::kMatrixType == kXnnMatrixInt16 ? kDeepCfsmnInt16Shift : 0;
  Kind::Quantize(left_, source.LeftFilter(), shift);
  Kind::Quantize(right_, source.RightFilter(), shift);
  Kind::Quantize(linearity_, source.Linearity(), shift);
  Kind::Quantize(project_, source.Project(), shift);
  bias_.CopyFrom(source.Bias());
  this->lookahead_frames_ = source.LookaheadFrames();
}

template <class W>
void xnnDeepCFSMNLayer<W>::WriteLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
    if (fp == nullptr) {
      redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "NULL Pointer\n";
      return;
    }
    std::fwrite("Layer", 1, 5, fp);
    xnnFileWriteInt32(fp, kDeepCfsmnFileKind);
    xnnFileWriteInt32(fp, this->per_block_ ? 1 : 0);
    for (const W* m : {&left_, &right_, &linearity_, &project_}) {
      xnnFileWriteFloat(fp, m->MaxAbs());
      xnnFileWriteFloat(fp, m->Scale());
    }
    for (int64_t v : {hid_size_, l_order_, r_order_, l_stride_, r_stride_, proj_size_}) {
      xnnFileWriteInt32(fp, static_cast<int32_t>(v));
    }
    xnnFileWriteBlock(fp, left_);
    if (r_order_ != 0) xnnFileWriteBlock(fp, right_);
    xnnFileWriteBlock(fp, linearity_);
    xnnFileWriteBlock(fp, project_);
    xnnFileWriteBlock(fp, bias_);
  } else {
    (void)fp;
    redezur::LogMessage("Error", "WriteLayer", kSource, __LINE__).stream() << "unsupport type\n";
  }
}

template <class W>
void xnnDeepCFSMNLayer<W>::ReadLayer(FILE* fp) {
  if constexpr (std::is_same<W, xnnFloat8RuntimeMatrix>::value) {
    (void)fp;
    redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "unsupport type\n";
  } else {
    if (fp == nullptr) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "NULL Pointer\n";
      return;
    }
    xnnLayerFileReader in(fp);
    W left, right, linearity, project;
    xnnFloatRuntimeMatrix bias;
    int32_t per_block = 0;
    bool ok = true;
    Parameters p{&left, &right, &linearity, &bias, &project, 0, 0, 0, 0, 0, 0};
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
      end_tag = ok && in.Bytes(tag, sizeof(tag)) && std::memcmp(tag, "TFLayerEnd", 10) == 0;
      p.proj_size = static_cast<int64_t>(linearity.Cols());
      p.hid_size = static_cast<int64_t>(project.Cols());
    }
    if (!ok) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "short layer record";
      return;
    }
    if (!end_tag) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream() << "Unmatched Token\n";
    }
    if (!Set(p)) {
      redezur::LogMessage("Error", "ReadLayer", kSource, __LINE__).stream()
          << "layer shapes do not fit";
      return;
    }
    if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value)
      this->per_block_ = per_block == 1;
  }
}

template <class W>
int32_t xnnDeepCFSMNLayer<W>::LayerType() const {
  return kXnnDeepCFSMNLayer;
}

template <class W>
bool xnnDeepCFSMNLayer<W>::ShapesFit() const {
  return l_order_ >= 0 && r_order_ >= 0 && l_stride_ >= 0 && r_stride_ >= 0 && hid_size_ >= 0 &&
         proj_size_ >= 0 && Is(left_, proj_size_, l_order_) && Is(right_, proj_size_, r_order_) &&
         Is(linearity_, hid_size_, proj_size_) && Is(project_, proj_size_, hid_size_) &&
         Is(bias_, hid_size_, 1);
}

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
  left_ = candidate.left_;
  right_ = candidate.right_;
  linearity_ = candidate.linearity_;
  bias_.CopyFrom(candidate.bias_);
  project_ = candidate.project_;
  l_order_ = p.l_order;
  r_order_ = p.r_order;
  l_stride_ = p.l_stride;
  r_stride_ = p.r_stride;
  hid_size_ = p.hid_size;
  proj_size_ = p.proj_size;
  return true;
}

template <class W>
xnnFloatRuntimeMatrix* xnnDeepCFSMNLayer<W>::CreateBuffers(xnnBufferList& buffers) {
  buffers.clear();
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>(InputDim(), HistoryLength()));
  buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  return buffers.back().get();
}

template <class W>
void xnnDeepCFSMNLayer<W>::ResetState(const xnnBufferList& buffers) {
  if (!buffers.empty()) buffers.front()->ResetRing();
}

template <class W>
void xnnDeepCFSMNLayer<W>::forwardProp(W& x, xnnFloatRuntimeMatrix& y, xnnBufferList& buffers) {
  constexpr bool kFloat = std::is_same<W, xnnFloatRuntimeMatrix>::value;
  const int shift = Kind::kMatrixType == kXnnMatrixInt16 ? kDeepCfsmnInt16Shift : 0;
  const int64_t n = static_cast<int64_t>(x.Cols());
  const int64_t end =
      std::max<int64_t>(0, std::min<int64_t>(window_shift_ + this->lookahead_frames_, n));
  xnnEnsureShape(y, OutputDim(), static_cast<uint64_t>(end));
  if (buffers.size() < 2 || !ShapesFit() || !xnnInputRowsFit(kSource, x.Rows(), InputDim())) {
    return;
  }
  xnnFloatRuntimeMatrix& history = *buffers.front();
  const xnnFloatRuntimeMatrix& out_ring = *buffers.back();
  const int64_t start = std::min<int64_t>(n, static_cast<int64_t>(out_ring.RingCount()));
  xnnCopyOldestRingColumns(out_ring, static_cast<uint64_t>(start), y);
  if (end - start < 1) return;
  const int64_t m = n - start;
  const uint64_t rows = OutputDim();

  // Hidden layer and projection of every input column from start on.
  typename Kind::View xs(x);
  xs.ColView(static_cast<uint64_t>(start), static_cast<uint64_t>(m));
  xnnEnsureShape(hidden_, static_cast<uint64_t>(hid_size_), static_cast<uint64_t>(m));
  xnnFillColumns(hidden_, bias_);
  Kind::GemmAdd(hidden_, project_, xs);
  for (uint64_t k = 0; k < hidden_.Cols(); ++k) ReluInPlace(hidden_.Col(k), hidden_.Rows());
  xnnEnsureShape(proj_, rows, static_cast<uint64_t>(m));
  proj_.Fill(0.0f);
  if constexpr (kFloat) {
    Kind::GemmAdd(proj_, linearity_, hidden_);
  } else {
    Kind::Quantize(hidden_q_, hidden_, shift);
    Kind::GemmAdd(proj_, linearity_, hidden_q_);
    Kind::Quantize(proj_q_, proj_, shift);
  }
  for (int64_t t = start; t < end; ++t) {
    std::memcpy(y.Col(t), proj_.Col(t - start), rows * sizeof(float));
  }
  const int64_t h = static_cast<int64_t>(history.CopyRingColumns(HistoryLength(), past_));
  if constexpr (!kFloat) {
    Kind::Quantize(past_q_, past_, shift);
    Kind::Dequantize(skip_, x);
  }

  for (int64_t t = start; t < end; ++t) {
    const int64_t u = t - start;
    float* yc = y.Col(t);
    if constexpr (kFloat) {
      for (int64_t j = 0; j < l_order_; ++j) {
        const int64_t s = u - j * l_stride_;
        const float* v = nullptr;
        if (s >= 0 && s < m) {
          v = proj_.Col(s);
        } else if (s < 0 && h + s >= 0) {
          v = past_.Col(h + s);
        } else {
          continue;
        }
        const float* f = left_.Col(j);
        for (uint64_t r = 0; r < rows; ++r) yc[r] = std::fma(f[r], v[r], yc[r]);
      }
      for (int64_t k = 1; k <= r_order_; ++k) {
        const int64_t s = u + k * r_stride_;
        if (s >= m) continue;
        const float* f = right_.Col(k - 1);
        const float* v = proj_.Col(s);
        for (uint64_t r = 0; r < rows; ++r) yc[r] = std::fma(f[r], v[r], yc[r]);
      }
      const float* skip = x.Col(t);
      for (uint64_t r = 0; r < rows; ++r) yc[r] += skip[r];
    } else if constexpr (std::is_same<W, xnnFloat16RuntimeMatrix>::value) {
      // Code products summed per group, each group scaled once.
      xnnEnsureShape(sums_, rows, 3);
      sums_.Fill(0.0f);
      float* in_block = sums_.Col(0);
      float* from_history = sums_.Col(1);
      float* right = sums_.Col(2);
      for (int64_t j = 0; j < l_order_; ++j) {
        const int64_t s = u - j * l_stride_;
        const int16_t* f = left_.Col(j);
        if (s >= 0 && s < m) {
          const int16_t* v = proj_q_.Col(s);
          for (uint64_t r = 0; r < rows; ++r) in_block[r] += static_cast<float>(f[r] * v[r]);
        } else if (s < 0 && h + s >= 0) {
          const int16_t* v = past_q_.Col(h + s);
          for (uint64_t r = 0; r < rows; ++r) from_history[r] += static_cast<float>(f[r] * v[r]);
        }
      }
      for (int64_t k = 1; k <= r_order_; ++k) {
        const int64_t s = u + k * r_stride_;
        if (s >= m) continue;
        const int16_t* f = right_.Col(k - 1);
        const int16_t* v = proj_q_.Col(s);
        for (uint64_t r = 0; r < rows; ++r) right[r] += static_cast<float>(f[r] * v[r]);
      }
      const float a = left_.Scale() * proj_q_.Scale();
      const float b = left_.Scale() * past_q_.Scale();
      const float c = right_.Scale() * proj_q_.Scale();
      const float* skip = skip_.Col(t);
      for (uint64_t r = 0; r < rows; ++r) {
        yc[r] += a * in_block[r] + b * from_history[r] + c * right[r] + skip[r];
      }
    } else {
      for (int64_t j = 0; j < l_order_; ++j) {
        const int64_t s = u - j * l_stride_;
        const W* v = nullptr;
        int64_t col = 0;
        if (s >= 0 && s < m) {
          v = &proj_q_;
          col = s;
        } else if (s < 0 && h + s >= 0) {
          v = &past_q_;
          col = h + s;
        } else {
          continue;
        }
        for (uint64_t r = 0; r < rows; ++r) {
          yc[r] += Value(*v, r, static_cast<uint64_t>(col)) * Value(left_, r, j);
        }
      }
      for (int64_t k = 1; k <= r_order_; ++k) {
        const int64_t s = u + k * r_stride_;
        if (s >= m) continue;
        for (uint64_t r = 0; r < rows; ++r) {
          yc[r] += Value(proj_q_, r, static_cast<uint64_t>(s)) * Value(right_, r, k - 1);
        }
      }
      const float* skip = skip_.Col(t);
      for (uint64_t r = 0; r < rows; ++r) yc[r] += skip[r];
    }
  }

  // History of projections, at most l_order_ x l_stride_ of them.
  const uint64_t need = HistoryLength();
  auto push = [&](int64_t i) {
    if (history.RingCount() >= 1 && history.RingCount() >= need) history.PopColumn();
    if (i >= 0 && i < m) history.PushColumn(proj_.Col(i), rows);
  };
  if (static_cast<uint64_t>(window_shift_) < need) {
    for (int64_t i = 0; i < end - start; ++i) push(i);
  } else {
    const int64_t o = history.RingCount() == 0 ? this->lookahead_frames_ : 0;
    for (int64_t i = 0; i < window_shift_; ++i) push(o + i);
  }
}

template <class W>
void xnnDeepCFSMNLayer<W>::LogBody(const char* function) const {
  redezur::LogMessage("Information", function, kSource, __LINE__).stream()
      << function << ": l_order_=" << l_order_ << ", r_order_=" << r_order_
      << ", l_stride_=" << l_stride_ << ", r_stride_=" << r_stride_ << ", hid_size_=" << hid_size_
      << ", proj_size_=" << proj_size_ << "window_size_=" << window_size_ << ", window_shift_"
      << window_shift_;
}

template <class W>
void xnnDeepCFSMNLayer<W>::Serialize(ByteBuffer& writer) const {
  xnnLayerItf::Serialize(writer);
  left_.Serialize(writer);
  right_.Serialize(writer);
  linearity_.Serialize(writer);
  bias_.Serialize(writer);
  project_.Serialize(writer);
  for (int64_t v : {l_order_, r_order_, l_stride_, r_stride_, hid_size_, proj_size_}) {
    WriteInt64(writer, v);
  }
  LogBody("Serialize");
}

template <class W>
bool xnnDeepCFSMNLayer<W>::Deserialize(ByteBuffer& reader) {
  const bool ok = xnnLayerItf::Deserialize(reader) && left_.Deserialize(reader) &&
                  right_.Deserialize(reader) && linearity_.Deserialize(reader) &&
                  bias_.Deserialize(reader) && project_.Deserialize(reader) &&
                  ReadInt64(reader, &l_order_) && ReadInt64(reader, &r_order_) &&
                  ReadInt64(reader, &l_stride_) && ReadInt64(reader, &r_stride_) &&
                  ReadInt64(reader, &hid_size_) && ReadInt64(reader, &proj_size_);
  if (!ok) return false;
  xnnRestoreColSums(linearity_);
  xnnRestoreColSums(project_);
  LogBody("Deserialize");
  return ShapesFit();
}

template <class W>
void xnnDeepCFSMNLayer<W>::ReadKaldiLayerNnet1(std::istream& is) {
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
      } else if (token == "<HidSize>") {
        ReadInt(&hid_size_);
      } else if (token == "<MaxNorm>" || token == "<LearnRateCoef>" ||
                 token == "<BiasLearnRateCoef>" || token == "<clip_gradient>") {
        ReadBasicType(is, true, &ignored);
      } else {
        break;  // any other token ends the options
      }
    }
    xnnReadKaldiMatrix(is, left_, site, "read left filter matrix error");
    if (r_order_ != 0) xnnReadKaldiMatrix(is, right_, site, "read right filter matrix error");
    xnnReadKaldiMatrix(is, linearity_, site, "read linearity matrix error");
    xnnReadKaldiMatrix(is, project_, site, "read project matrix error");
    xnnReadKaldiVector(is, bias_, 0, site, "read forward bias error");
  }
}

template class xnnDeepCFSMNLayer<xnnFloatRuntimeMatrix>;
template class xnnDeepCFSMNLayer<xnnFloat16RuntimeMatrix>;
template class xnnDeepCFSMNLayer<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
