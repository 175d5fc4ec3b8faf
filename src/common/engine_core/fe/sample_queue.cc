#include "common/engine_core/fe/sample_queue.h"

#include <algorithm>
#include <cstring>

namespace deradudo {

void SampleQueue::Compact(size_t extra) {
  // Move the live samples to the front before growing, so storage only
  // grows when the backlog itself does.
  if (head_ > 0 && data_.size() + extra > data_.capacity()) {
    const size_t live = Size();
    std::memmove(data_.data(), data_.data() + head_, live * sizeof(float));
    data_.resize(live);
    head_ = 0;
  }
}

void SampleQueue::Append(const float* values, size_t n) {
  Compact(n);
  data_.insert(data_.end(), values, values + n);
}

void SampleQueue::AppendInt16(const short* values, size_t n) {
  Compact(n);
  const size_t old = data_.size();
  data_.resize(old + n);
  for (size_t i = 0; i < n; ++i) data_[old + i] = static_cast<float>(values[i]);
}

void SampleQueue::Drop(size_t n) {
  head_ += std::min(n, Size());
  if (head_ == data_.size()) Clear();
}

void SampleQueue::Clear() {
  data_.clear();
  head_ = 0;
}

}  // namespace deradudo
