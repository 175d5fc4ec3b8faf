#include "common/engine_core/kwsr/recognizer/feature_window.h"

#include <algorithm>
#include <cstring>

namespace deradudo {

KwsrFeatureWindow::KwsrFeatureWindow(int32_t dim, int32_t capacity)
    : dim_(dim < 0 ? 0 : dim),
      capacity_(capacity < 1 ? 1 : capacity),
      columns_(static_cast<uint64_t>(dim_), static_cast<uint64_t>(capacity_)),
      frames_(static_cast<size_t>(capacity_), -1) {}

void KwsrFeatureWindow::Clear() {
  start_ = -1;
  write_ = -1;
  count_ = 0;
  std::fill(frames_.begin(), frames_.end(), -1);
  columns_.ResetRing();
}

void KwsrFeatureWindow::Record(const xnnFloatRuntimeMatrix& block, int32_t n, int32_t first_frame) {
  const int32_t cols = static_cast<int32_t>(std::min<uint64_t>(block.Cols(), n < 0 ? 0 : n));
  if (block.Rows() != static_cast<uint64_t>(dim_)) return;
  for (int32_t i = 0; i < cols; ++i) {
    if (count_ == capacity_) {
      columns_.PopColumn();
      frames_[static_cast<size_t>(start_)] = -1;
      start_ = (start_ + 1) % capacity_;
      --count_;
    }
    columns_.PushColumn(block.Col(static_cast<uint64_t>(i)), static_cast<uint64_t>(dim_));
    if (count_ == 0) start_ = write_ = 0;
    frames_[static_cast<size_t>(write_)] = first_frame + i;
    write_ = (write_ + 1) % capacity_;
    ++count_;
  }
}

int64_t KwsrFeatureWindow::SlotOf(int32_t frame) const {
  for (int64_t k = 0; k < capacity_; ++k) {
    if (frames_[static_cast<size_t>(k)] == frame) return k;
  }
  return -1;
}

int32_t KwsrFeatureWindow::Copy(float* out, int64_t out_floats, int32_t a, int32_t b) const {
  if (out == nullptr || count_ == 0 || a < 0) return 0;
  const int64_t sa = SlotOf(a);
  const int64_t sb = SlotOf(b);
  if (sa < 0 || sb < 0) return 0;
  const int64_t n = ((sb - sa) + capacity_) % capacity_ + 1;
  // Frames are recorded in order, so the stretch holds b - a + 1 frames;
  // anything else, or a buffer too small for it, copies nothing.
  if (n != static_cast<int64_t>(b) - a + 1 || n * dim_ > out_floats) return 0;
  // The matrix ring and the frame-number ring advance together, so slot k
  // of one is column k of the other.
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t col = static_cast<uint64_t>((sa + i) % capacity_);
    std::memcpy(out + i * dim_, columns_.Col(col), sizeof(float) * static_cast<size_t>(dim_));
  }
  return static_cast<int32_t>(n);
}

}  // namespace deradudo
