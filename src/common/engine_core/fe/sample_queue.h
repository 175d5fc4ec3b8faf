#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_SAMPLE_QUEUE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_SAMPLE_QUEUE_H

#include <cstddef>
#include <vector>

namespace deradudo {

// Samples waiting to be cut into frames, contiguous from the oldest, so a
// window is one copy. Storage is reused: once it has grown to the largest
// backlog, appending and dropping allocate nothing.
class SampleQueue {
 public:
  size_t Size() const { return data_.size() - head_; }
  const float* Data() const { return data_.data() + head_; }
  void Append(const float* values, size_t n);
  void AppendInt16(const short* values, size_t n);
  void Drop(size_t n);
  void Clear();

 private:
  void Compact(size_t extra);

  std::vector<float> data_;
  size_t head_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_SAMPLE_QUEUE_H
