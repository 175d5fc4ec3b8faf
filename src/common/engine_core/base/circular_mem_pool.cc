/*
 * Hands out byte runs from one fixed array by moving a write position forward in Alloc and a read
 * position forward in Free, both returning to the start at the end of the array. The two positions
 * are equal both when the ring is full and when nothing is held, so empty_ tells these cases apart
 * and has to be updated with them.
 */
#include "common/engine_core/base/circular_mem_pool.h"

#include "common/engine_core/base/engine_log.h"

namespace deradudo {

namespace {
constexpr const char* kSource = "common/engine_core/base/block_mem_pool";
}  // namespace

// size_ is declared first and so initialised first, which lets the other initialisers use it. A
// size of zero or less still gets a one-byte array, but Alloc then returns null for every request.
CircularMemPool::CircularMemPool(int32_t size)
    : size_(size > 0 ? size : 0),
      bytes_(new uint8_t[size_ > 0 ? size_ : 1]),
      start_(bytes_),
      end_(bytes_ + size_),
      write_(bytes_),
      read_(bytes_) {}

CircularMemPool::~CircularMemPool() { delete[] bytes_; }

// Counts from a candidate write position instead of write_, so Alloc can also ask what would be
// free after a jump to the start.
int32_t CircularMemPool::FreeBytes(const uint8_t* write) const {
  if (write < read_) {
    return static_cast<int32_t>(read_ - write);
  }
  if (write > read_) {
    return size_ - static_cast<int32_t>(write - read_);
  }
  return empty_ ? size_ : 0;
}

int32_t CircularMemPool::HeldBytes() const {
  if (read_ < write_) {
    return static_cast<int32_t>(write_ - read_);
  }
  if (read_ > write_) {
    return size_ - static_cast<int32_t>(read_ - write_);
  }
  return empty_ ? 0 : size_;
}

uint8_t* CircularMemPool::Alloc(int32_t n) {
  if (n <= 0 || FreeBytes(write_) < n) {
    return nullptr;
  }
  if (empty_) {
    // Nothing is held: a run that fits the ring must not be refused because
    // the positions stopped near the end.
    read_ = write_ = start_;
  }
  uint8_t* run;
  if (n <= end_ - write_) {
    run = write_;
    write_ += n;
    if (write_ == end_) {
      write_ = start_;
    }
  } else {
    // The tail is too short: skip it and start over at the beginning.
    if (FreeBytes(start_) < n) {
      return nullptr;
    }
    run = start_;
    write_ = start_ + n;
  }
  empty_ = false;
  return run;
}

void CircularMemPool::Free(const void* run, int32_t n) {
  if (run != read_) {
    DERADUDO_LOG_AT("Warning", __func__, kSource)
        << "free ptr " << run << " not equal with current read ptr "
        << static_cast<const void*>(read_);
  }
  // Asking for more than is held drains the ring instead of moving the read position past the
  // write position.
  if (HeldBytes() < n) {
    read_ = write_;
    empty_ = true;
    return;
  }
  uint8_t* next = read_ + n;
  if (next > end_) {
    DERADUDO_LOG_AT("Warning", __func__, kSource) << "actually free buffer should be continus";
    next = start_ + (next - end_);
  } else if (next == end_) {
    next = start_;
  }
  read_ = next;
  empty_ = read_ == write_;
}

void CircularMemPool::Reset() {
  read_ = write_ = start_;
  empty_ = true;
}

}  // namespace deradudo
