#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_MATRIX_KERNELS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_MATRIX_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

namespace deradudo {

// The arithmetic of the network runtime. Products take W (K x O, column o is
// unit o's weights), X (K x F, column f is frame f) and Y already sized
// O x F, and entry (o, f) is the dot product of W's column o with X's column
// f. Operands whose shapes do not fit are refused with a logged error and Y
// is left untouched. Nothing here allocates, except the dequantisers, which
// size Y.

// Y += W'X.
void xnnFloatGemmAdd(xnnRuntimeColumnMatrix<float>& y, const xnnRuntimeColumnMatrix<float>& w,
                     const xnnRuntimeColumnMatrix<float>& x);
// Y = beta Y + W'X.
void xnnFloatGemm(xnnRuntimeColumnMatrix<float>& y, const xnnRuntimeColumnMatrix<float>& w,
                  const xnnRuntimeColumnMatrix<float>& x, float beta);
// Y += (sX sW) W'X over the codes.
void xnnInt16Gemm(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& w,
                  const xnnFloat16RuntimeMatrix& x);
// Y += the product of the dequantised matrices; both need their column sums.
void xnnUint8Gemm(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& w,
                  const xnnFloat8RuntimeMatrix& x);
// Unblocked forms: Y (A's columns x B's columns) += A'B.
void xnnInt16MatMulSimple(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& a,
                          const xnnFloat16RuntimeMatrix& b);
void xnnUint8MatMulSimple(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& a,
                          const xnnFloat8RuntimeMatrix& b);

// Element-wise over Y's rows and columns; A and B must be at least as large.
// Y += A * B with the integer product of the codes.
void xnnInt16MulElementsAdd(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& a,
                            const xnnFloat16RuntimeMatrix& b);
// Y += dequantised A * dequantised B.
void xnnUint8MulElementsAdd(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& a,
                            const xnnFloat8RuntimeMatrix& b);
// Y = fma(A, B, Y).
void xnnFloatMulElementsAdd(xnnRuntimeColumnMatrix<float>& y,
                            const xnnRuntimeColumnMatrix<float>& a,
                            const xnnRuntimeColumnMatrix<float>& b);

// Y sized as A, holding A's values.
void xnnDequantizeInt16(xnnRuntimeColumnMatrix<float>& y, const xnnFloat16RuntimeMatrix& a);
void xnnDequantizeUint8(xnnRuntimeColumnMatrix<float>& y, const xnnFloat8RuntimeMatrix& a);

// Largest absolute value; 0 for n = 0.
float AbsMax(const float* x, size_t n);
// code = x * factor rounded half away from zero, saturated to int16.
void FloatToInt16(const float* x, int16_t* codes, size_t n, float factor);
// Every negative value becomes 0.
void ReluInPlace(float* x, size_t n);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_MATRIX_KERNELS_H
