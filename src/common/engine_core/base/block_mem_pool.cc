/*
 * Serves equal-size blocks from larger chunks, keeping the free ones on a linked list or a stack
 * of addresses according to the mode. Alloc and Free move a block between the free and used
 * counts, whose sum stays equal to capacity_. Grow runs only from Alloc with no block free, and
 * its stack layout relies on that.
 */
#include "common/engine_core/base/block_mem_pool.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace deradudo {

namespace {

// Links are copied, not dereferenced: a block size that is not a multiple
// of 8 leaves them unaligned.
char* LoadLink(const char* block) {
  char* next;
  memcpy(&next, block, sizeof(next));
  return next;
}

void StoreLink(char* block, char* next) { memcpy(block, &next, sizeof(next)); }

}  // namespace

BlockMemPool::BlockMemPool(int32_t block_size, int32_t blocks_per_chunk, int32_t mode)
    : requested_size_(block_size),
      block_size_(mode == kFreeList && block_size < 9 ? 8 : block_size),
      blocks_per_chunk_(blocks_per_chunk),
      chunk_bytes_(0),
      mode_(mode) {
  const int64_t bytes = static_cast<int64_t>(blocks_per_chunk_) * block_size_;
  // Sizes that fail this test leave chunk_bytes_ at 0, so construction succeeds and the first
  // Alloc throws. For example, 1048576 x 4096 bytes is 4294967296, past the int32 limit.
  if (block_size_ > 0 && blocks_per_chunk_ > 0 && bytes <= std::numeric_limits<int32_t>::max()) {
    chunk_bytes_ = static_cast<int32_t>(bytes);
  }
}

BlockMemPool::~BlockMemPool() {
  // Chunks are released even if blocks are still in use, so no block may be touched after this.
  for (char* chunk : chunks_) {
    ::operator delete(chunk);
  }
  chunks_.clear();
  std::free(stack_);
  stack_ = nullptr;
  free_head_ = nullptr;
  capacity_ = free_blocks_ = used_blocks_ = chunk_count_ = alloc_count_ = free_count_ = 0;
}

void BlockMemPool::Grow() {
  if (chunk_bytes_ <= 0) {
    throw std::bad_alloc();  // sizes that make no chunk
  }
  if (capacity_ > std::numeric_limits<int32_t>::max() - blocks_per_chunk_) {
    throw std::bad_alloc();
  }
  // Reserving first means the push_back below cannot throw and lose the new chunk.
  chunks_.reserve(chunks_.size() + 1);
  char* chunk = static_cast<char*>(::operator new(static_cast<size_t>(chunk_bytes_)));
  if (mode_ == kFreeList) {
    char* previous = free_head_;
    for (int32_t i = 0; i < blocks_per_chunk_; ++i) {
      char* block = chunk + static_cast<size_t>(i) * block_size_;
      StoreLink(block, previous);
      previous = block;
    }
    free_head_ = previous;  // the chunk's last block
  } else {
    const size_t slots = static_cast<size_t>(capacity_) + blocks_per_chunk_;
    void** grown = static_cast<void**>(std::realloc(stack_, slots * sizeof(void*)));
    if (grown == nullptr) {
      ::operator delete(chunk);
      throw std::runtime_error("");
    }
    stack_ = grown;
    // Growing from 4 to 8 slots puts the new blocks in slots 0 to 3 and leaves 4 to 7 for the four
    // blocks in use.
    for (int32_t i = 0; i < blocks_per_chunk_; ++i) {
      stack_[i] = chunk + static_cast<size_t>(i) * block_size_;
    }
  }
  chunks_.push_back(chunk);
  capacity_ += blocks_per_chunk_;
  free_blocks_ += blocks_per_chunk_;
  ++chunk_count_;
}

void* BlockMemPool::Alloc() {
  if (free_blocks_ == 0) {
    Grow();
  }
  void* block;
  if (mode_ == kFreeList) {
    block = free_head_;
    free_head_ = LoadLink(free_head_);
  } else {
    block = stack_[free_blocks_ - 1];
  }
  --free_blocks_;
  ++used_blocks_;
  ++alloc_count_;
  return block;
}

void BlockMemPool::Free(void* block) {
  if (mode_ == kFreeList) {
    // The link overwrites the block's first bytes, so its contents do not survive being freed.
    StoreLink(static_cast<char*>(block), free_head_);
    free_head_ = static_cast<char*>(block);
  } else {
    stack_[free_blocks_] = block;
  }
  ++free_blocks_;
  --used_blocks_;
  ++free_count_;
}

}  // namespace deradudo
