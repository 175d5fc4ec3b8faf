/*
 * Copies columns between float matrices, including out of ring buffers whose oldest column may sit
 * anywhere, and checks input heights for the layers. Copies are limited to the rows both matrices
 * have, leaving further rows of y untouched.
 */
#include "common/engine_core/am/xnn_net/layers/weight_kind.h"

#include <algorithm>
#include <cstring>

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

void xnnFillColumns(xnnRuntimeColumnMatrix<float>& y, const xnnRuntimeColumnMatrix<float>& v) {
  const uint64_t rows = std::min(y.Rows(), v.Rows());
  if (rows == 0) return;
  for (uint64_t k = 0; k < y.Cols(); ++k) std::memcpy(y.Col(k), v.Col(0), rows * sizeof(float));
}

void xnnCopyNewestRingColumns(const xnnFloatRuntimeMatrix& ring, uint64_t n,
                              xnnRuntimeColumnMatrix<float>& y) {
  const uint64_t count = ring.RingCount();
  if (n > count) n = count;
  const uint64_t rows = std::min(ring.Rows(), y.Rows());
  for (uint64_t i = 0; i < n && i < y.Cols(); ++i) {
    // Skips the count - n older columns and wraps at the end of storage. With 5 columns, start 3,
    // count 4 and n 2, the sources are columns 0 and 1.
    const uint64_t k = (static_cast<uint64_t>(ring.RingStart()) + count - n + i) % ring.Cols();
    std::memcpy(y.Col(i), ring.Col(k), rows * sizeof(float));
  }
}

bool xnnInputRowsFit(const char* source, uint64_t rows, uint64_t want) {
  if (rows == want) return true;
  redezur::LogMessage("Error", "forwardProp", source, __LINE__).stream()
      << "input has " << rows << " rows, the layer takes " << want;
  return false;
}

uint64_t xnnCopyOldestRingColumns(const xnnFloatRuntimeMatrix& ring, uint64_t n,
                                  xnnRuntimeColumnMatrix<float>& y) {
  // Taking the minimum with y.Cols() means the returned count can fall below both n and the stored
  // count.
  const uint64_t k = std::min({n, ring.RingCount(), y.Cols()});
  const uint64_t rows = std::min(ring.Rows(), y.Rows());
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t c = (static_cast<uint64_t>(ring.RingStart()) + i) % ring.Cols();
    std::memcpy(y.Col(i), ring.Col(c), rows * sizeof(float));
  }
  return k;
}

}  // namespace deradudo
