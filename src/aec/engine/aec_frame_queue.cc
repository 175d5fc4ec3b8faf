/*
 * Keeps recent frames in equal-sized slots under one mutex: Push copies a frame in and returns its
 * slot number, and Get copies that slot out.
 */
#include "aec/engine/aec_frame_queue.h"

#include <cstring>

namespace redezur {

void AecFrameQueue::Prepare(int frame_len, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_len_ = frame_len < 0 ? 0 : frame_len;
  count_ = count < 0 ? 0 : count;
  write_index_ = 0;
  slots_.assign(static_cast<size_t>(count_), std::vector<uint8_t>(static_cast<size_t>(frame_len_)));
}

int AecFrameQueue::Push(const uint8_t* src) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return -1;
  const int slot = write_index_;
  std::memcpy(slots_[static_cast<size_t>(slot)].data(), src, static_cast<size_t>(frame_len_));
  // With count_ 16 the index after 15 is 0, so a slot must be read before the 16th later push
  // overwrites it.
  write_index_ = (write_index_ + 1) % count_;
  return slot;
}

bool AecFrameQueue::Get(int index, uint8_t* dst) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A slot that has not been pushed since Prepare passes this test and reads as zeros.
  if (index < 0 || index >= count_) return false;
  std::memcpy(dst, slots_[static_cast<size_t>(index)].data(), static_cast<size_t>(frame_len_));
  return true;
}

}  // namespace redezur
