#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT_RUNTIME_MATRIX_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT_RUNTIME_MATRIX_H

#include <cstdint>

#include "common/engine_core/am/xnn_net/runtime_column_matrix.h"

namespace deradudo {

// Float column matrix that can also hold a ring of its columns: streaming
// layers keep their most recent frames in place between blocks. While the
// ring is empty it is an ordinary matrix.
class xnnFloatRuntimeMatrix : public xnnRuntimeColumnMatrix<float> {
 public:
  xnnFloatRuntimeMatrix() = default;
  xnnFloatRuntimeMatrix(uint64_t rows, uint64_t cols) { Reserve(rows, cols); }
  // Copies the elements; the copy's ring is empty.
  xnnFloatRuntimeMatrix(const xnnFloatRuntimeMatrix& other) : xnnRuntimeColumnMatrix<float>() {
    CopyFrom(other);
  }
  xnnFloatRuntimeMatrix& operator=(const xnnFloatRuntimeMatrix& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }

  int64_t RingStart() const { return ring_start_; }
  int64_t RingWrite() const { return ring_write_; }
  uint64_t RingCount() const { return ring_count_; }

  // Appends a column of n values; false, with nothing changed, when the ring
  // is full or n differs from the row count.
  bool PushColumn(const float* values, uint64_t n);
  // Drops the oldest stored column, if any.
  void PopColumn();
  // Room for at least cols columns; the stored columns stay in order, moving
  // only the part that wrapped past the last column.
  void Reserve(uint64_t rows, uint64_t cols);
  // Copies the min(n, stored) oldest columns, oldest first, into out.
  uint64_t CopyRingColumns(uint64_t n, xnnRuntimeColumnMatrix<float>& out) const;
  void ResetRing();

 private:
  // A resize to fewer columns, or a copy of other elements into this
  // matrix, can leave ring indices past the last column; such a ring's
  // content is undefined anyway, so it is emptied before the next use.
  void DropRingIfItNoLongerFits();

  int64_t ring_start_ = -1;
  int64_t ring_write_ = -1;
  uint64_t ring_count_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_FLOAT_RUNTIME_MATRIX_H
