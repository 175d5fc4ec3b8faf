/*
 * Holds a byte stream in a fixed ring: Reset allocates zeroed storage, Write appends at
 * write_pos_, Read takes the oldest bytes from read_pos_, and filled_ tells full from empty when
 * the positions meet.
 */
#include "aec/engine/aec_input_buffer.h"

#include <algorithm>
#include <cstring>

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {
constexpr const char* kTag = "[AEC_INPUT_BUFFER]";
}  // namespace

void AecInputBuffer::Reset(uint64_t capacity) {
  data_.reset(capacity == 0 ? nullptr : new uint8_t[capacity]());
  capacity_ = capacity;
  Clear();
}

void AecInputBuffer::Clear() { total_ = write_pos_ = read_pos_ = filled_ = 0; }

bool AecInputBuffer::Write(const uint8_t* src, uint64_t n) {
  if (n == 0 || src == nullptr || capacity_ == 0) return false;
  total_ += n;
  filled_ += n;
  if (filled_ > capacity_) {
    RZ_LOGE(kTag,
            "aec_input_buffer(%s) write size is too large! %zu>%zu, please create a larger "
            "buffer\n",
            name_.c_str(), static_cast<size_t>(filled_), static_cast<size_t>(capacity_));
    filled_ = capacity_;
  }
  // At most capacity_ bytes can survive: 10 bytes into a ring of 8 skip the first 2 and copy the
  // last 8.
  const uint64_t take = std::min(n, capacity_);
  src += n - take;
  for (uint64_t done = 0; done < take;) {
    const uint64_t run = std::min(take - done, capacity_ - write_pos_);
    std::memcpy(data_.get() + write_pos_, src + done, run);
    write_pos_ = (write_pos_ + run) % capacity_;
    done += run;
  }
  // In a full ring the oldest byte sits where the next write goes, so the reader moves past
  // overwritten data.
  if (filled_ == capacity_) read_pos_ = write_pos_;
  return true;
}

bool AecInputBuffer::Read(uint8_t* dst, uint64_t n) {
  // All or nothing: with too few bytes the call fails and consumes none.
  if (filled_ < n || dst == nullptr) return false;
  for (uint64_t done = 0; done < n;) {
    const uint64_t run = std::min(n - done, capacity_ - read_pos_);
    std::memcpy(dst + done, data_.get() + read_pos_, run);
    read_pos_ = (read_pos_ + run) % capacity_;
    done += run;
  }
  filled_ -= n;
  return true;
}

}  // namespace redezur
