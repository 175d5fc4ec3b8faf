#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_DATA_ITF_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_DATA_ITF_H

#include <cstdint>

namespace deradudo {

// A queue of byte blocks read by position (block index, offset in block).
class DataItf {
 public:
  virtual ~DataItf() = default;
  virtual void Clear() = 0;
  virtual int32_t NumBlocks() = 0;
  virtual int64_t NumBytes() = 0;
  virtual int32_t UnitSize() = 0;
  // 0, or -1 for null data or a length below 1.
  virtual int32_t Push(const void* data, int32_t length) = 0;
  // Copies up to length bytes from (*block, *offset) on and moves the
  // position; with drop, blocks read to their end are removed. Bytes copied.
  virtual int32_t Read(void* dest, int32_t length, int32_t* block, int32_t* offset, bool drop) = 0;
  // All length bytes or none (position unchanged); length or 0.
  virtual int32_t ReadExact(void* dest, int32_t length, int32_t* block, int32_t* offset,
                            bool drop) = 0;
  // Removes the blocks before *block and lowers it accordingly.
  virtual void DropBlocks(int32_t* block) = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_DATA_ITF_H
