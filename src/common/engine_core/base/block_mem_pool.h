#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_BLOCK_MEM_POOL_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_BLOCK_MEM_POOL_H

#include <cstdint>
#include <vector>

namespace deradudo {

// Equal-size blocks handed out from chunks of blocks_per_chunk blocks; the
// pool only grows and returns its memory when destroyed. Free takes any
// block of this pool back, and the most recently freed block is the next
// one handed out. Not thread-safe.
class BlockMemPool {
 public:
  enum Mode : int32_t {
    kPointerStack = 0,  // free blocks' addresses on a separate stack
    kFreeList = 1,      // free blocks linked through their first 8 bytes
  };

  BlockMemPool(int32_t block_size, int32_t blocks_per_chunk, int32_t mode);
  virtual ~BlockMemPool();
  BlockMemPool(const BlockMemPool&) = delete;
  BlockMemPool& operator=(const BlockMemPool&) = delete;

  // One block, not zeroed. A chunk that cannot be had throws std::bad_alloc,
  // a pointer stack that cannot grow std::runtime_error.
  void* Alloc();
  void Free(void* block);

  int32_t requested_size() const { return requested_size_; }
  // The requested size, or 8 for a smaller one in kFreeList mode.
  int32_t block_size() const { return block_size_; }
  int32_t capacity() const { return capacity_; }
  int32_t free_blocks() const { return free_blocks_; }
  int32_t used_blocks() const { return used_blocks_; }
  int32_t chunk_count() const { return chunk_count_; }
  int32_t alloc_count() const { return alloc_count_; }
  int32_t free_count() const { return free_count_; }

 private:
  void Grow();

  int32_t requested_size_;
  int32_t block_size_;
  int32_t blocks_per_chunk_;
  int32_t chunk_bytes_;
  int32_t capacity_ = 0;
  int32_t free_blocks_ = 0;
  int32_t used_blocks_ = 0;
  int32_t chunk_count_ = 0;
  int32_t alloc_count_ = 0;
  int32_t free_count_ = 0;
  std::vector<char*> chunks_;
  int32_t mode_;
  void** stack_ = nullptr;     // kPointerStack: capacity_ slots
  char* free_head_ = nullptr;  // kFreeList
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_BLOCK_MEM_POOL_H
