/*
 * Runs a ring buffer over the columns of a float matrix: pushes write at ring_write_, pops advance
 * ring_start_, and both wrap at the column count. The two indices are equal when the ring is full
 * and also when it has been drained, so ring_count_ tells these apart.
 */
#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

#include <algorithm>
#include <cstring>

#include "runtime/log/log_message.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/am/xnn_runtime";
}  // namespace

void xnnFloatRuntimeMatrix::DropRingIfItNoLongerFits() {
  if (ring_count_ == 0) return;
  if (ring_count_ > cols_ || static_cast<uint64_t>(ring_start_) >= cols_ ||
      static_cast<uint64_t>(ring_write_) >= cols_) {
    ResetRing();
  }
}

bool xnnFloatRuntimeMatrix::PushColumn(const float* values, uint64_t n) {
  DropRingIfItNoLongerFits();
  // A matrix without columns counts as full here, which also keeps the modulo below from dividing
  // by zero.
  if (ring_count_ == cols_ || n != rows_) return false;
  if (ring_count_ == 0) {
    ring_start_ = 0;
    ring_write_ = 0;
  }
  std::memcpy(Col(static_cast<uint64_t>(ring_write_)), values,
              static_cast<size_t>(n * sizeof(float)));
  ring_write_ = static_cast<int64_t>((static_cast<uint64_t>(ring_write_) + 1) % cols_);
  ++ring_count_;
  return true;
}

void xnnFloatRuntimeMatrix::PopColumn() {
  if (ring_count_ == 0) return;
  ring_start_ = static_cast<int64_t>((static_cast<uint64_t>(ring_start_) + 1) % cols_);
  --ring_count_;
}

void xnnFloatRuntimeMatrix::Reserve(uint64_t rows, uint64_t cols) {
  DropRingIfItNoLongerFits();
  // With nothing stored the matrix takes exactly the requested size, even a smaller one.
  if (ring_count_ == 0) {
    if (rows != rows_ || cols != cols_) Resize(rows, cols);
    return;
  }
  if (rows != rows_) {
    redezur::LogMessage("Error", "Reserve", kSource, __LINE__).stream()
        << "#rows are mismatch, " << rows << " vs. " << rows_;
  }
  if (cols <= cols_) return;
  const uint64_t old = cols_;
  // The stored columns lie in one run, so growing leaves their indices valid. Equal indices mean a
  // full ring, handled below.
  if (ring_start_ < ring_write_) {
    Resize(rows, cols);
    return;
  }
  const uint64_t wrapped = static_cast<uint64_t>(ring_write_);
  // Growth covers at least the wrapped part, so it fits behind the old last column. A full ring of
  // 4 with start and write at 2, asked for 5, grows to 6: columns 0 and 1 move to 4 and 5, and the
  // write index becomes 0.
  const uint64_t extra = std::max(cols - old, wrapped);
  Resize(rows, old + extra);
  if (wrapped != 0) {
    std::memmove(Col(old), Col(0), static_cast<size_t>(wrapped * stride_ * sizeof(float)));
  }
  ring_write_ = static_cast<int64_t>((old + wrapped) % cols_);
}

uint64_t xnnFloatRuntimeMatrix::CopyRingColumns(uint64_t n,
                                                xnnRuntimeColumnMatrix<float>& out) const {
  // A ring left behind by a change of dimensions holds nothing readable.
  const bool fits =
      ring_count_ <= cols_ && (ring_count_ == 0 || (static_cast<uint64_t>(ring_start_) < cols_));
  const uint64_t k = fits ? std::min(ring_count_, n) : 0;
  if (out.Rows() != rows_ || out.Cols() != k) out.Resize(rows_, k);
  for (uint64_t i = 0; i < k; ++i) {
    // With 4 columns and start 3, the first three sources are 3, 0 and 1.
    const uint64_t src = (static_cast<uint64_t>(ring_start_) + i) % cols_;
    std::memcpy(out.Col(i), Col(src), static_cast<size_t>(rows_ * sizeof(float)));
  }
  return k;
}

void xnnFloatRuntimeMatrix::ResetRing() {
  ring_start_ = -1;
  ring_write_ = -1;
  ring_count_ = 0;
}

}  // namespace deradudo
