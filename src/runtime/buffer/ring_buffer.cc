/*
 * Audio bytes enter at write_pos_ and leave at read_pos_, both moving forward and wrapping to the
 * start of one allocation. Methods that touch the contents take the mutex, and the private Locked
 * helpers expect it held, since a std::mutex cannot be taken twice by one thread. Write makes room
 * through DiscardLocked and leaves at least one byte free, so equal positions mean empty. Until
 * Init succeeds size_ is 0 and Write refuses data. Writes advance end_ts_, while reads and
 * discards advance start_ts_.
 */
#include "runtime/buffer/ring_buffer.h"

#include <algorithm>
#include <cstring>

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr char kTag[] = "RingBuffer";
constexpr int kGuardBytes = 2;
}  // namespace

RingBuffer::~RingBuffer() { Release(); }

int64_t RingBuffer::DurationMs(int64_t bytes) const {
  // Below 1000 Hz the divisor sample_rate_ / 1000 would be 0. Otherwise two bytes make one sample:
  // at 16000 Hz, 3200 bytes give 3200 / 2 / 16 = 100 ms.
  if (sample_rate_ < 1000) {
    return 0;
  }
  return bytes / 2 / (sample_rate_ / 1000);
}

int RingBuffer::Init(const char* name, int size, int sample_rate) {
  if (sample_rate < 1) {
    sample_rate = 16000;
  }
  RZ_LOGD(kTag, "%s ringbuffer init with size %dbytes, with sample_rate(%d).", name ? name : "",
          size, sample_rate);
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name ? name : "";
  // The old storage and positions go first, so a failed Init leaves an empty ring that refuses
  // writes and has nothing to read.
  memory_.Free();
  buffer_ = nullptr;
  size_ = 0;
  filled_ = 0;
  written_ = 0;
  read_pos_ = write_pos_ = nullptr;
  if (size < 0) {
    RZ_LOGE(kTag, "%s ringbuffer size %d is negative", name_.c_str(), size);
    return 11;
  }
  // Zeroed as it comes; resident only once written.
  if (!memory_.Allocate(static_cast<size_t>(size) + kGuardBytes)) {
    return 11;
  }
  buffer_ = memory_.data();
  // These two markers sit just past the usable range; CheckGuardLocked compares them later to
  // detect a write that ran beyond size_.
  buffer_[size] = 'a';
  buffer_[size + 1] = 'b';
  size_ = size;
  read_pos_ = write_pos_ = buffer_;
  start_ts_ = 0;
  sample_rate_ = sample_rate;
  return 0;
}

int RingBuffer::FilledFromPositionsLocked() const {
  if (buffer_ == nullptr) {
    return 0;
  }
  // With size 10, read at 8 and write at 3 the difference is -5, and adding 10 gives the 5 bytes
  // held across the wrap.
  long diff = write_pos_ - read_pos_;
  if (diff < 0) {
    diff += size_;
  }
  return static_cast<int>(diff);
}

void RingBuffer::CheckGuardLocked() const {
  if (buffer_ != nullptr && (buffer_[size_] != 'a' || buffer_[size_ + 1] != 'b')) {
    RZ_LOGE(kTag, "mem pollution happened");
  }
}

int RingBuffer::Write(const void* source, int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length <= 0 || source == nullptr) {
    RZ_LOGE(kTag, "illegal input %d !!!", length);
    return 0;
  }
  // Equality counts as too little room: a completely full ring would have equal positions, which
  // FilledFromPositionsLocked takes for empty.
  while (size_ - filled_ <= length) {
    if (length >= size_) {
      RZ_LOGE(kTag, "you are trying to write data larger than ring buffer.");
      return 0;
    }
    // Two bytes stay free after the write: with size 10, 8 held and 4 arriving, 4 + 2 - 2 = 4 are
    // dropped and 8 are held again.
    int excess = length + 2 - (size_ - filled_);
    // A write of size - 1 into a non-empty ring asks for more than is held;
    // empty the ring instead so the write fits and nothing stale remains.
    if (excess > filled_) {
      excess = filled_;
    }
    DiscardLocked(excess);
  }
  const char* src = static_cast<const char*>(source);
  char* end = buffer_ + size_;
  long room = end - write_pos_;
  if (length <= room) {
    memcpy(write_pos_, src, static_cast<size_t>(length));
    write_pos_ += length;
    // Taken before the wrap below, while write_pos_ still marks the end of the new bytes; Reset
    // zeroes only up to this high-water mark.
    written_ = std::max(written_, static_cast<int>(write_pos_ - buffer_));
    if (write_pos_ == end) {
      write_pos_ = buffer_;
    }
  } else {
    memcpy(write_pos_, src, static_cast<size_t>(room));
    memcpy(buffer_, src + room, static_cast<size_t>(length - room));
    write_pos_ = buffer_ + (length - room);
    written_ = size_;
    RZ_LOGD(kTag, "ringbufferWriteLocked wrap around");
  }
  filled_ += length;
  end_ts_ += DurationMs(length);
  CheckGuardLocked();
  return length;
}

int RingBuffer::CopyOutLocked(char* destination, int length) const {
  const char* end = buffer_ + size_;
  // With size 10, read_pos_ at offset 8 and length 5, 2 bytes come from the tail and 3 from the
  // start. Callers have already checked that length bytes are held.
  long first = end - read_pos_;
  if (length <= first) {
    memcpy(destination, read_pos_, static_cast<size_t>(length));
  } else {
    memcpy(destination, read_pos_, static_cast<size_t>(first));
    memcpy(destination + first, buffer_, static_cast<size_t>(length - first));
  }
  return length;
}

int RingBuffer::Read(void* destination, int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length <= 0 || destination == nullptr) {
    RZ_LOGE(kTag, "illegal input %d !!!", length);
    return 0;
  }
  if (filled_ < length) {
    return 0;
  }
  CopyOutLocked(static_cast<char*>(destination), length);
  // The modulo wraps the position: offset 8 plus 5 in a ring of 10 gives 3. size_ cannot be 0
  // here, because the filled_ test has returned for an empty ring.
  long offset = (read_pos_ - buffer_ + length) % size_;
  read_pos_ = buffer_ + offset;
  filled_ -= length;
  start_ts_ += DurationMs(length);
  CheckGuardLocked();
  return length;
}

int RingBuffer::Peek(char* destination, int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length <= 0 || destination == nullptr) {
    RZ_LOGE(kTag, "illegal input %d !!!", length);
    return 0;
  }
  if (filled_ < length) {
    return 0;
  }
  return CopyOutLocked(destination, length);
}

int RingBuffer::Discard(int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  return DiscardLocked(length);
}

int RingBuffer::DiscardLocked(int length) {
  if (length <= 0) {
    RZ_LOGE(kTag, "illegal input %d !!!", length);
    return 0;
  }
  if (filled_ < length) {
    return 0;
  }
  long offset = (read_pos_ - buffer_ + length) % size_;
  read_pos_ = buffer_ + offset;
  filled_ -= length;
  start_ts_ += DurationMs(length);
  RZ_LOGV(kTag, "%s discard len %d, filled %d", name_.c_str(), length, filled_);
  CheckGuardLocked();
  return length;
}

int RingBuffer::GetFilledSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return FilledFromPositionsLocked();
}

bool RingBuffer::IsEmpty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_ == 0;
}

int64_t RingBuffer::GetStartTs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return start_ts_;
}

int64_t RingBuffer::GetEndTs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_ts_;
}

// Inverse of DurationMs: 20 ms at 16000 Hz is 16 * 20 * 2 = 640 bytes.
int RingBuffer::BytesForMs(int ms) const { return sample_rate_ / 1000 * ms * 2; }

void RingBuffer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (filled_ > 0) {
    RZ_LOGD(kTag, "reset %s ringbuffer with fill size %dbytes, lose these data.", name_.c_str(),
            filled_);
  } else {
    RZ_LOGD(kTag, "reset empty %s ringbuffer.", name_.c_str());
  }
  filled_ = 0;
  read_pos_ = write_pos_ = buffer_;
  if (buffer_ != nullptr) {
    // Only what was written: the guard bytes past size_ stay.
    memory_.Zero(static_cast<size_t>(written_), kRingBytesKeptOnReset);
    written_ = 0;
  }
  start_ts_ = 0;
  end_ts_ = 0;
}

void RingBuffer::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  memory_.Free();
  buffer_ = nullptr;
  size_ = 0;
  filled_ = 0;
  written_ = 0;
  read_pos_ = write_pos_ = nullptr;
}

}  // namespace redezur
