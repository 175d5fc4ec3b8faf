/*
 * Provides the LSTM arithmetic and buffer handling on which the concrete recurrent layers build.
 * InputPart must come first, as it leaves raw gate sums that Step completes with the recurrent and
 * peephole terms and then overwrites with activations. Derived classes place the carried state
 * through BufferCount and CarriedOutput, and the buffer list itself belongs to the caller.
 */
#include "common/engine_core/am/xnn_net/layers/recurrent_layer_base.h"

#include <cmath>
#include <string>
#include <type_traits>

#include "common/engine_core/am/xnn_net/layers/nonlinearities.h"

namespace deradudo {

namespace {
constexpr float kCellClip = 50.0f;
}  // namespace

template <class W>
xnnRecurrentLayerBase<W>::xnnRecurrentLayerBase(
    const xnnRecurrentLayerBase<xnnFloatRuntimeMatrix>& source)
    : xnnLayerBase<W>(source.PerBlock()),
      bidirectional_(source.Bidirectional()),
      cell_dim_(source.CellDim()),
      input_batch_size_(source.InputBatchSize()),
      output_batch_size_(source.OutputBatchSize()) {}

// The count depends on bidirectional_, so the direction must be settled before this call. The
// returned output ring is still owned by the list and dies when the list is cleared.
template <class W>
xnnFloatRuntimeMatrix* xnnRecurrentLayerBase<W>::CreateBuffers(xnnBufferList& buffers) {
  buffers.clear();
  for (size_t i = 0; i < BufferCount(); ++i) {
    buffers.push_back(std::make_unique<xnnFloatRuntimeMatrix>());
  }
  return buffers.back().get();
}

template <class W>
void xnnRecurrentLayerBase<W>::ReleaseBuffers(xnnBufferList& buffers) {
  buffers.clear();
}

template <class W>
void xnnRecurrentLayerBase<W>::ResetState(const xnnBufferList& buffers) {
  if (buffers.size() < BufferCount()) return;
  buffers[CarriedOutput()]->Fill(0.0f);
  // The cell state has to stand directly after the carried output in every derived layout.
  buffers[CarriedOutput() + 1]->Fill(0.0f);
}

template <class W>
void xnnRecurrentLayerBase<W>::CopyState(const xnnBufferList& from, xnnBufferList& to) {
  // The ring is last, so leaving out one buffer skips it: of 11 buffers, 0 to 9 are copied. If
  // either list is too short, nothing is.
  const size_t n = BufferCount() - 1;
  if (from.size() < n + 1 || to.size() < n + 1) return;
  for (size_t i = 0; i < n; ++i) to[i]->CopyFrom(*from[i]);
}

template <class W>
void xnnRecurrentLayerBase<W>::InputPart(xnnFloatRuntimeMatrix& gates, const W& weights, W& x,
                                         const xnnFloatRuntimeMatrix& bias, uint64_t frames) {
  // The product below is added to the gates, so they must start at zero.
  gates.Fill(0.0f);
  if (frames == 0) return;
  xnnFloatRuntimeMatrixView g(gates);
  g.ColView(0, frames);
  typename Kind::View xs(x);
  xs.ColView(0, frames);
  Kind::GemmAdd(g, weights, xs);
  const float* b = bias.Col(0);
  for (uint64_t t = 0; t < frames; ++t) {
    float* c = gates.Col(t);
    for (uint64_t r = 0; r < gates.Rows(); ++r) c[r] += b[r];
  }
}

template <class W>
void xnnRecurrentLayerBase<W>::Step(xnnRuntimeColumnMatrix<float>& gates, uint64_t t,
                                    const W& recurrent, xnnRuntimeColumnMatrix<float>* r,
                                    const xnnFloatRuntimeMatrix& peephole, const float* c_prev,
                                    float* cell, float* work, float* h) {
  const uint64_t d = gates.Rows() / 4;
  // The recurrent term has to be in the column before the loop, which replaces the sums with
  // activations.
  if (r != nullptr) {
    xnnFloatRuntimeMatrixView g(gates);
    g.ColView(t, 1);
    if constexpr (std::is_same<W, xnnFloatRuntimeMatrix>::value) {
      Kind::GemmAdd(g, recurrent, *r);
    } else {
      Kind::Quantize(Scratch(), *r, QuantShift());
      Kind::GemmAdd(g, recurrent, Scratch());
    }
  }
  float* col = gates.Col(t);
  // With 8 gate rows D is 2: g takes rows 0 and 1, i rows 2 and 3, f rows 4 and 5, o rows 6 and 7.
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
    // With raw sums of 0, no peepholes and a previous cell of 4, both gates are 0.5 and g is 0, so
    // c = 0.5 * 0 + 0.5 * 4 = 2 and h = 0.5 * tanh(2), about 0.48.
    float c = c_prev != nullptr ? std::fma(in[k], gi[k], forget[k] * c_prev[k]) : in[k] * gi[k];
    // maxNum/minNum: a NaN cell becomes -50.
    c = std::fmin(std::fmax(c, -kCellClip), kCellClip);
    cell[k] = c;
    work[k] = xnnTanh(c);
    // The output gate's peephole looks at the new, clipped cell, unlike the other two gates, so
    // this line must follow the cell update.
    out[k] = xnnSigmoid(std::fma(po[k], c, out[k]));
    h[k] = out[k] * work[k];
  }
}

template <class W>
void xnnRecurrentLayerBase<W>::ReadKaldiDirection(std::istream& is, const xnnReaderSite& site,
                                                  const char* name, xnnFloatRuntimeMatrix& in,
                                                  xnnFloatRuntimeMatrix& rec,
                                                  xnnFloatRuntimeMatrix& bias,
                                                  xnnFloatRuntimeMatrix& peep, bool sets_cells) {
  const std::string n(name);
  xnnReadKaldiMatrix(is, in, site, ("read " + n + " weights applied to the input error").c_str());
  // Each cell owns four gate columns, so 16 columns give 4 cells.
  if (sets_cells) cell_dim_ = static_cast<int64_t>(in.Cols() / 4);
  xnnReadKaldiMatrix(is, rec, site,
                     ("read " + n + " weights applied to the recurrent output error").c_str());
  xnnReadKaldiVector(is, bias, 0, site, ("read " + n + " bias error").c_str());
  // Starts from an empty matrix so that columns of an earlier load cannot remain. The column
  // numbers 0, 1 and 2 below are the ones Step reads as pi, pf and po.
  peep.Resize(0, 0);
  xnnReadKaldiVector(is, peep, 0, site, ("read " + n + " peephole weights pi error").c_str());
  xnnReadKaldiVector(is, peep, 1, site, ("read " + n + " peephole weights pf error").c_str());
  xnnReadKaldiVector(is, peep, 2, site, ("read " + n + " peephole weights po error").c_str());
}

template class xnnRecurrentLayerBase<xnnFloatRuntimeMatrix>;
template class xnnRecurrentLayerBase<xnnFloat16RuntimeMatrix>;
template class xnnRecurrentLayerBase<xnnFloat8RuntimeMatrix>;

}  // namespace deradudo
