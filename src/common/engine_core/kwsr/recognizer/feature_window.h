#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_FEATURE_WINDOW_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_FEATURE_WINDOW_H

#include <cstdint>
#include <vector>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

namespace deradudo {

// The last frames a recognizer decoded, each with its decoder frame number,
// kept so that a second stage can be handed the features around a hit.
// Allocated once; the oldest frame goes when a new one does not fit.
class KwsrFeatureWindow {
 public:
  KwsrFeatureWindow(int32_t dim, int32_t capacity);

  void Clear();
  // Column i of block gets frame number first_frame + i, for i < n.
  void Record(const xnnFloatRuntimeMatrix& block, int32_t n, int32_t first_frame);
  // Copies frames a to b, in time order, dim floats each, into out, which
  // has room for out_floats. Nothing is copied when either frame is not
  // held or the stretch does not fit; returns the frames copied.
  int32_t Copy(float* out, int64_t out_floats, int32_t a, int32_t b) const;

  int32_t dim() const { return dim_; }
  int32_t capacity() const { return capacity_; }
  int64_t count() const { return count_; }
  int64_t start() const { return start_; }
  const xnnFloatRuntimeMatrix& matrix() const { return columns_; }

 private:
  int64_t SlotOf(int32_t frame) const;

  int32_t dim_;
  int32_t capacity_;
  xnnFloatRuntimeMatrix columns_;
  std::vector<int32_t> frames_;
  int64_t start_ = -1;
  int64_t write_ = -1;
  int64_t count_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_RECOGNIZER_FEATURE_WINDOW_H
