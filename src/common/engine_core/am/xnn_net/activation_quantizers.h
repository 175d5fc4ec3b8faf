#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_ACTIVATION_QUANTIZERS_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_ACTIVATION_QUANTIZERS_H

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

namespace deradudo {

// Codes of in with one scale for the whole matrix: the largest absolute
// value times 2^shift maps to 32767.5, so a shift leaves 1/2^shift of the
// int16 range and keeps the kernels' 32-bit sums in range. An all-zero (or
// empty) matrix gets scale 0 and zero codes.
void QuantizeActivationsInt16(xnnFloat16RuntimeMatrix& out, const xnnRuntimeColumnMatrix<float>& in,
                              int shift);
// Codes over [min, min + 255 scale] with fresh column sums. A constant
// matrix gets scale 0 and zero codes.
void QuantizeActivationsUint8(xnnFloat8RuntimeMatrix& out, const xnnRuntimeColumnMatrix<float>& in,
                              int shift);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_ACTIVATION_QUANTIZERS_H
