#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_CIRCULAR_MEM_POOL_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_CIRCULAR_MEM_POOL_H

#include <cstdint>

namespace deradudo {

// A ring of bytes handing out contiguous runs that are released oldest
// first. A run that does not fit before the end skips the tail and starts
// at the beginning. Not thread-safe.
class CircularMemPool {
 public:
  explicit CircularMemPool(int32_t size);
  virtual ~CircularMemPool();
  CircularMemPool(const CircularMemPool&) = delete;
  CircularMemPool& operator=(const CircularMemPool&) = delete;

  // n contiguous bytes, or null when they do not fit (n <= 0 included).
  uint8_t* Alloc(int32_t n);
  // Releases n bytes from the oldest run on; a pointer that is not the
  // oldest run is logged and the oldest released all the same.
  void Free(const void* run, int32_t n);
  void Reset();

  int32_t size() const { return size_; }
  bool empty() const { return empty_; }
  const uint8_t* read_position() const { return read_; }
  const uint8_t* write_position() const { return write_; }

 private:
  int32_t FreeBytes(const uint8_t* write) const;
  int32_t HeldBytes() const;

  int32_t size_;
  uint8_t* bytes_;
  uint8_t* start_;
  uint8_t* end_;
  uint8_t* write_;
  uint8_t* read_;
  bool empty_ = true;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_CIRCULAR_MEM_POOL_H
