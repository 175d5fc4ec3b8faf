#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_WEIGHT_KIND_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_WEIGHT_KIND_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/activation_quantizers.h"
#include "common/engine_core/am/xnn_net/matrix_kernels.h"
#include "common/engine_core/am/xnn_net/matrix_type.h"
#include "common/engine_core/am/xnn_net/runtime_matrix_views.h"

namespace deradudo {

// What the weighted layer templates need to know of their weight kind: its
// matrix type id, its view, its product, and how a float matrix becomes one.
template <class W>
struct xnnWeightKind;

template <>
struct xnnWeightKind<xnnFloatRuntimeMatrix> {
  using View = xnnFloatRuntimeMatrixView;
  static constexpr int32_t kMatrixType = kXnnMatrixFloat;
  static void GemmAdd(xnnRuntimeColumnMatrix<float>& y, const xnnRuntimeColumnMatrix<float>& w,
                      const xnnRuntimeColumnMatrix<float>& x) {
    xnnFloatGemmAdd(y, w, x);
  }
  static void Quantize(xnnFloatRuntimeMatrix& out, const xnnRuntimeColumnMatrix<float>& in,
                       int /*shift*/) {
    out.CopyFrom(in);
  }
  static void Dequantize(xnnRuntimeColumnMatrix<float>& y, const xnnFloatRuntimeMatrix& a) {
    y.CopyFrom(a);
  }
  static void MulElementsAdd(xnnRuntimeColumnMatrix<float>& y, const xnnFloatRuntimeMatrix& a,
                             const xnnFloatRuntimeMatrix& b) {
    xnnFloatMulElementsAdd(y, a, b);
  }
};

template <>
struct xnnWeightKind<xnnFloat16RuntimeMatrix> {
  using View = xnnFloat16RuntimeMatrixView;
  static constexpr int32_t kMatrixType = kXnnMatrixInt16;
  static void GemmAdd(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& w,
                      const xnnFloat16RuntimeMatrix& x) {
    xnnInt16Gemm(y, w, x);
  }
  static void Quantize(xnnFloat16RuntimeMatrix& out, const xnnRuntimeColumnMatrix<float>& in,
                       int shift) {
    QuantizeActivationsInt16(out, in, shift);
  }
  static void Dequantize(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& a) {
    xnnDequantizeInt16(y, a);
  }
};

template <>
struct xnnWeightKind<xnnFloat8RuntimeMatrix> {
  using View = xnnFloat8RuntimeMatrixView;
  static constexpr int32_t kMatrixType = kXnnMatrixUint8;
  static void GemmAdd(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& w,
                      const xnnFloat8RuntimeMatrix& x) {
    xnnUint8Gemm(y, w, x);
  }
  static void Quantize(xnnFloat8RuntimeMatrix& out, const xnnRuntimeColumnMatrix<float>& in,
                       int shift) {
    QuantizeActivationsUint8(out, in, shift);
  }
  static void Dequantize(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& a) {
    xnnDequantizeUint8(y, a);
  }
};

// A uint8 weight read back from a body carries its codes only; its column
// sums are remade from them so the uint8 products never run without them.
inline void xnnRestoreColSums(xnnFloatRuntimeMatrix& /*m*/) {}
inline void xnnRestoreColSums(xnnFloat16RuntimeMatrix& /*m*/) {}
inline void xnnRestoreColSums(xnnFloat8RuntimeMatrix& m) { m.ComputeColSums(); }

// Every column of y becomes the column vector v (v's rows, y's columns).
void xnnFillColumns(xnnRuntimeColumnMatrix<float>& y, const xnnRuntimeColumnMatrix<float>& v);
// Copies the n newest columns stored in ring into columns 0 .. n - 1 of y,
// oldest of them first.
void xnnCopyNewestRingColumns(const xnnFloatRuntimeMatrix& ring, uint64_t n,
                              xnnRuntimeColumnMatrix<float>& y);
// Logged (from forwardProp of source) when an input's rows do not match a
// layer's input dimension.
bool xnnInputRowsFit(const char* source, uint64_t rows, uint64_t want);
// Copies the k = min(n, stored) oldest columns of ring into columns 0 .. k - 1
// of y; returns k.
uint64_t xnnCopyOldestRingColumns(const xnnFloatRuntimeMatrix& ring, uint64_t n,
                                  xnnRuntimeColumnMatrix<float>& y);
// Resizes only on a difference, so storage is kept when shapes repeat.
template <class M>
void xnnEnsureShape(M& m, uint64_t rows, uint64_t cols) {
  if (m.Rows() != rows || m.Cols() != cols) m.Resize(rows, cols);
}

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_WEIGHT_KIND_H
