/*
 * Guards and dispatches the matrix arithmetic of the network. Products check shapes, and for uint8
 * also column sums, then hand the work to a function from the kernel table; element-wise products
 * and dequantisers are plain loops written here. Products and element-wise operations accumulate
 * into Y, apart from the beta form, so callers must set Y's starting values first. Refusals are
 * only logged, so a caller sees an unchanged Y and no error result.
 */
#include "common/engine_core/am/xnn_net/matrix_kernels.h"

#include <cmath>

#include "common/engine_core/am/xnn_net/kernels/kernel_table.h"
#include "runtime/log/log_message.h"

namespace deradudo {

namespace {

constexpr const char* kSource = "common/engine_core/am/xnn_net/matrix_kernels";

// W and X must agree in rows, while Y takes its rows from W's columns and its columns from X's. A
// 40x10 W with a 40x8 X therefore needs a 10x8 Y.
template <typename W, typename X>
bool ProductShapesFit(const char* function, const xnnRuntimeColumnMatrix<float>& y, const W& w,
                      const X& x) {
  if (w.Rows() == x.Rows() && y.Rows() == w.Cols() && y.Cols() == x.Cols()) return true;
  redezur::LogMessage("Error", function, kSource, __LINE__).stream()
      << "shape mismatch: Y " << y.Rows() << "x" << y.Cols() << ", W " << w.Rows() << "x"
      << w.Cols() << ", X " << x.Rows() << "x" << x.Cols();
  return false;
}

// Looser than the product check: larger operands are accepted and only their leading block is
// used. An empty Y passes whatever the operands are, since there is nothing to compute.
template <typename A, typename B>
bool ElementShapesFit(const char* function, const xnnRuntimeColumnMatrix<float>& y, const A& a,
                      const B& b) {
  if (y.Rows() == 0 || y.Cols() == 0) return true;
  if (a.Rows() >= y.Rows() && a.Cols() >= y.Cols() && b.Rows() >= y.Rows() &&
      b.Cols() >= y.Cols()) {
    return true;
  }
  redezur::LogMessage("Error", function, kSource, __LINE__).stream()
      << "operands smaller than Y " << y.Rows() << "x" << y.Cols() << ": A " << a.Rows() << "x"
      << a.Cols() << ", B " << b.Rows() << "x" << b.Cols();
  return false;
}

// A matrix with no columns has no sums to supply, so a null pointer is accepted in that case
// alone.
bool HasColSums(const char* function, const xnnFloat8RuntimeMatrix& m) {
  if (m.Cols() == 0 || m.ColSums() != nullptr) return true;
  redezur::LogMessage("Error", function, kSource, __LINE__).stream()
      << "uint8 operand without column sums";
  return false;
}

// The single place where the kernel table is chosen; every dispatched operation in this namespace
// goes through it.
const xnn_kernels::KernelTable& Kernels() { return xnn_kernels::NativeKernels(); }

}  // namespace

void xnnFloatGemmAdd(xnnRuntimeColumnMatrix<float>& y, const xnnRuntimeColumnMatrix<float>& w,
                     const xnnRuntimeColumnMatrix<float>& x) {
  // An input without frames returns before the shape check, so an empty batch produces no log
  // message even when Y has not been sized for it.
  if (x.Cols() == 0 || !ProductShapesFit("xnnFloatGemmAdd", y, w, x)) return;
  Kernels().float_gemm_add(y, w, x);
}

void xnnFloatGemm(xnnRuntimeColumnMatrix<float>& y, const xnnRuntimeColumnMatrix<float>& w,
                  const xnnRuntimeColumnMatrix<float>& x, float beta) {
  if (x.Cols() == 0 || !ProductShapesFit("xnnFloatGemm", y, w, x)) return;
  Kernels().float_gemm(y, w, x, beta);
}

void xnnInt16Gemm(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& w,
                  const xnnFloat16RuntimeMatrix& x) {
  if (x.Cols() == 0 || !ProductShapesFit("xnnInt16Gemm", y, w, x)) return;
  Kernels().int16_gemm(y, w, x);
}

void xnnUint8Gemm(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& w,
                  const xnnFloat8RuntimeMatrix& x) {
  // Shapes are tested before column sums, so a call with both problems logs just the mismatch.
  if (x.Cols() == 0 || !ProductShapesFit("xnnUint8Gemm", y, w, x) ||
      !HasColSums("xnnUint8Gemm", w) || !HasColSums("xnnUint8Gemm", x)) {
    return;
  }
  Kernels().uint8_gemm(y, w, x);
}

void xnnInt16MatMulSimple(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& a,
                          const xnnFloat16RuntimeMatrix& b) {
  if (b.Cols() == 0 || !ProductShapesFit("xnnInt16MatMulSimple", y, a, b)) return;
  Kernels().int16_matmul_simple(y, a, b);
}

void xnnUint8MatMulSimple(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& a,
                          const xnnFloat8RuntimeMatrix& b) {
  if (b.Cols() == 0 || !ProductShapesFit("xnnUint8MatMulSimple", y, a, b) ||
      !HasColSums("xnnUint8MatMulSimple", a) || !HasColSums("xnnUint8MatMulSimple", b)) {
    return;
  }
  Kernels().uint8_matmul_simple(y, a, b);
}

void xnnInt16MulElementsAdd(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& a,
                            const xnnFloat16RuntimeMatrix& b) {
  if (!ElementShapesFit("xnnInt16MulElementsAdd", y, a, b)) return;
  for (uint64_t j = 0; j < y.Cols(); ++j) {
    float* yc = y.Col(j);
    const int16_t* ac = a.Col(j);
    const int16_t* bc = b.Col(j);
    for (uint64_t r = 0; r < y.Rows(); ++r) {
      // The product is formed in int32, where even -32768 times -32768, or 2^30, fits. No matrix
      // scale is applied: codes 300 and 200 add 60000 to Y.
      yc[r] += static_cast<float>(int32_t{ac[r]} * int32_t{bc[r]});
    }
  }
}

void xnnUint8MulElementsAdd(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& a,
                            const xnnFloat8RuntimeMatrix& b) {
  if (!ElementShapesFit("xnnUint8MulElementsAdd", y, a, b)) return;
  // Min and scale belong to the whole matrix, so they are read once outside the loops.
  const float a_min = a.Min(), a_scale = a.Scale();
  const float b_min = b.Min(), b_scale = b.Scale();
  for (uint64_t j = 0; j < y.Cols(); ++j) {
    float* yc = y.Col(j);
    const uint8_t* ac = a.Col(j);
    const uint8_t* bc = b.Col(j);
    for (uint64_t r = 0; r < y.Rows(); ++r) {
      // Each code is turned back into min + scale * code before multiplying. With a at min -1,
      // scale 0.5, code 4 and b at min 0, scale 0.25, code 8, the factors are 1 and 2, so Y grows
      // by 2.
      yc[r] += (b_min + b_scale * static_cast<float>(bc[r])) *
               (a_min + a_scale * static_cast<float>(ac[r]));
    }
  }
}

void xnnFloatMulElementsAdd(xnnRuntimeColumnMatrix<float>& y,
                            const xnnRuntimeColumnMatrix<float>& a,
                            const xnnRuntimeColumnMatrix<float>& b) {
  if (!ElementShapesFit("xnnFloatMulElementsAdd", y, a, b)) return;
  for (uint64_t j = 0; j < y.Cols(); ++j) {
    float* yc = y.Col(j);
    const float* ac = a.Col(j);
    const float* bc = b.Col(j);
    // The fused form rounds once per element; a separate multiply and add could give slightly
    // different results.
    for (uint64_t r = 0; r < y.Rows(); ++r) yc[r] = std::fma(ac[r], bc[r], yc[r]);
  }
}

void xnnDequantizeInt16(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& a) {
  // Storage is kept when the shape already matches. Old contents do not matter, because every
  // entry is assigned below, not added to.
  if (y.Rows() != a.Rows() || y.Cols() != a.Cols()) y.Resize(a.Rows(), a.Cols());
  const float scale = a.Scale();
  for (uint64_t j = 0; j < y.Cols(); ++j) {
    float* yc = y.Col(j);
    const int16_t* ac = a.Col(j);
    for (uint64_t r = 0; r < y.Rows(); ++r) yc[r] = scale * static_cast<float>(ac[r]);
  }
}

void xnnDequantizeUint8(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& a) {
  if (y.Rows() != a.Rows() || y.Cols() != a.Cols()) y.Resize(a.Rows(), a.Cols());
  const float min = a.Min(), scale = a.Scale();
  for (uint64_t j = 0; j < y.Cols(); ++j) {
    float* yc = y.Col(j);
    const uint8_t* ac = a.Col(j);
    // Code 0 maps to min and code 255 to min + 255 * scale, unlike the int16 form, which has no
    // offset and maps code 0 to zero.
    for (uint64_t r = 0; r < y.Rows(); ++r) yc[r] = min + scale * static_cast<float>(ac[r]);
  }
}

float AbsMax(const float* x, size_t n) { return Kernels().abs_max(x, n); }

// Both arrays must hold at least n elements; no check is made here.
void FloatToInt16(const float* x, int16_t* codes, size_t n, float factor) {
  Kernels().float_to_int16(x, codes, n, factor);
}

void ReluInPlace(float* x, size_t n) { Kernels().relu_in_place(x, n); }

}  // namespace deradudo
