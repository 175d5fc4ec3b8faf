/*
 * Keeps a copy of each pushed buffer as its own block and reads the blocks as one continuous run.
 * The read position belongs to the caller, who passes a block index and an offset by pointer.
 * Erasing a block moves the later ones down, so the dropping paths keep the caller's index in
 * step. Methods ending in Locked expect mutex_ to be held already.
 */
#include "common/engine_core/kws/data_base.h"

#include <algorithm>
#include <cstring>

namespace deradudo {

template <class T>
void DataBase<T>::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.clear();
}

template <class T>
int32_t DataBase<T>::NumBlocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(blocks_.size());
}

// A partly read block still counts in full, because the queue does not know the readers' offsets.
template <class T>
int64_t DataBase<T>::NumBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t bytes = 0;
  for (const std::vector<T>& b : blocks_) bytes += static_cast<int64_t>(b.size());
  return bytes;
}

template <class T>
int32_t DataBase<T>::Push(const void* data, int32_t length) {
  if (data == nullptr || length < 1) return -1;
  const T* in = static_cast<const T*>(data);
  // Copied before the lock is taken, so a reader does not wait for the copy.
  std::vector<T> block(in, in + length);
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.push_back(std::move(block));
  return 0;
}

template <class T>
int32_t DataBase<T>::Read(void* dest, int32_t length, int32_t* block, int32_t* offset, bool drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadLocked(static_cast<T*>(dest), length, block, offset, drop);
}

// With blocks of 4 and 6 and a position of (0, 0), reading 7 copies 4 and then 3 and ends at (1,
// 3). With drop the first block is erased, so the same read ends at (0, 3).
template <class T>
int32_t DataBase<T>::ReadLocked(T* dest, int32_t length, int32_t* block, int32_t* offset,
                                bool drop) {
  if (dest == nullptr || length < 1 || block == nullptr || offset == nullptr || *block < 0) {
    return 0;
  }
  int32_t copied = 0;
  while (copied < length && *block < static_cast<int32_t>(blocks_.size())) {
    std::vector<T>& current = blocks_[static_cast<size_t>(*block)];
    const int32_t rest = static_cast<int32_t>(current.size()) - *offset;
    const int32_t wanted = length - copied;
    // A block with exactly the wanted amount left does not stop here: it goes on below, so that it
    // is passed or dropped at once.
    if (rest > wanted) {
      memcpy(dest + copied, current.data() + *offset, sizeof(T) * static_cast<size_t>(wanted));
      *offset += wanted;
      copied += wanted;
      break;
    }
    if (rest > 0) {
      memcpy(dest + copied, current.data() + *offset, sizeof(T) * static_cast<size_t>(rest));
      copied += rest;
    }
    *offset = 0;
    // After the erase the next block sits at the same index, so *block must not move.
    if (drop) {
      blocks_.erase(blocks_.begin() + *block);
    } else {
      ++*block;
    }
  }
  return copied;
}

template <class T>
int32_t DataBase<T>::ReadExact(void* dest, int32_t length, int32_t* block, int32_t* offset,
                               bool drop) {
  if (block == nullptr || offset == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t saved_block = *block;
  const int32_t saved_offset = *offset;
  // Reads without dropping, since erased blocks could not be put back if the data falls short. In
  // that case the position is restored, but dest may already hold the partial copy.
  const int32_t got = ReadLocked(static_cast<T*>(dest), length, block, offset, false);
  if (got < length) {
    *block = saved_block;
    *offset = saved_offset;
    return 0;
  }
  if (drop) DropBlocksLocked(block);
  return length;
}

template <class T>
void DataBase<T>::DropBlocks(int32_t* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropBlocksLocked(block);
}

// Each erased front block lowers the index by one, so index 2 of 5 blocks becomes 0 of 3 and still
// names the same block.
template <class T>
void DataBase<T>::DropBlocksLocked(int32_t* block) {
  if (block == nullptr) return;
  while (*block > 0 && *block < static_cast<int32_t>(blocks_.size())) {
    blocks_.erase(blocks_.begin());
    --*block;
  }
}

template class DataBase<char>;

}  // namespace deradudo
