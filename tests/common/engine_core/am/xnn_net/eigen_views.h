/*
 * Lets the product tests compare kernel results with Eigen: float matrices are viewed in place,
 * while int16 and uint8 codes are expanded into newly allocated float matrices.
 */
#ifndef REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_EIGEN_VIEWS_H
#define REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_EIGEN_VIEWS_H

#include <Eigen/Dense>

#include "common/engine_core/am/xnn_net/float16_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/float8_runtime_matrix.h"
#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

namespace deradudo {
namespace testing {

using EigenMap = Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

// The runtime matrix as Eigen sees it: same storage, same column stride.
inline EigenMap AsEigen(const xnnRuntimeColumnMatrix<float>& m) {
  // The map owns nothing, so the matrix must outlive it; a stride of 0 is passed as 1.
  return EigenMap(m.Data(), static_cast<Eigen::Index>(m.Rows()),
                  static_cast<Eigen::Index>(m.Cols()),
                  Eigen::OuterStride<>(static_cast<Eigen::Index>(m.Stride() ? m.Stride() : 1)));
}

inline Eigen::MatrixXf Dequantised(const xnnFloat16RuntimeMatrix& m) {
  Eigen::MatrixXf out(m.Rows(), m.Cols());
  for (uint64_t k = 0; k < m.Cols(); ++k) {
    // Scale only, no offset, so code 0 is exactly 0.0; at scale 0.001, code -2048 gives about
    // -2.048.
    for (uint64_t r = 0; r < m.Rows(); ++r) out(r, k) = m.Scale() * static_cast<float>(m.At(r, k));
  }
  return out;
}

inline Eigen::MatrixXf Dequantised(const xnnFloat8RuntimeMatrix& m) {
  Eigen::MatrixXf out(m.Rows(), m.Cols());
  for (uint64_t k = 0; k < m.Cols(); ++k) {
    for (uint64_t r = 0; r < m.Rows(); ++r) {
      // Codes are unsigned, so Min is the value of code 0: with Min -0.6 and scale 0.005, code 200
      // gives about 0.4.
      out(r, k) = m.Min() + m.Scale() * static_cast<float>(m.At(r, k));
    }
  }
  return out;
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_COMMON_ENGINE_CORE_AM_XNN_NET_EIGEN_VIEWS_H
