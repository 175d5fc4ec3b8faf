#ifndef REDEZUR_AEC_ENGINE_AEC_FRAME_QUEUE_H
#define REDEZUR_AEC_ENGINE_AEC_FRAME_QUEUE_H

#include <cstdint>
#include <mutex>
#include <vector>

namespace redezur {

// A fixed ring of finished frames, overwritten in place; readers copy a
// slot out by its index.
class AecFrameQueue {
 public:
  void Prepare(int frame_len, int count);
  // The slot used.
  int Push(const uint8_t* src);
  bool Get(int index, uint8_t* dst);
  int frame_len() const { return frame_len_; }
  int count() const { return count_; }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> slots_;
  int frame_len_ = 0;
  int count_ = 0;
  int write_index_ = 0;
};

}  // namespace redezur

#endif  // REDEZUR_AEC_ENGINE_AEC_FRAME_QUEUE_H
