/*
 * Declares a mutex-guarded queue that copies what is pushed and hands it out by position. The
 * positions live with the callers, so the class itself holds just the blocks and the lock.
 */
#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_DATA_BASE_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_DATA_BASE_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/engine_core/kws/data_itf.h"

namespace deradudo {

// A locked queue of copied blocks of T: one thread pushes, another reads.
template <class T>
class DataBase : public DataItf {
 public:
  DataBase() = default;
  ~DataBase() override = default;
  DataBase(const DataBase&) = delete;
  DataBase& operator=(const DataBase&) = delete;

  void Clear() override;
  int32_t NumBlocks() override;
  int64_t NumBytes() override;
  int32_t UnitSize() override { return static_cast<int32_t>(sizeof(T)); }
  int32_t Push(const void* data, int32_t length) override;
  int32_t Read(void* dest, int32_t length, int32_t* block, int32_t* offset, bool drop) override;
  int32_t ReadExact(void* dest, int32_t length, int32_t* block, int32_t* offset,
                    bool drop) override;
  void DropBlocks(int32_t* block) override;

 private:
  // Both expect mutex_ to be held. It is not recursive, so locked code must call these and not the
  // public versions.
  int32_t ReadLocked(T* dest, int32_t length, int32_t* block, int32_t* offset, bool drop);
  void DropBlocksLocked(int32_t* block);

  std::mutex mutex_;
  // Oldest block first; a block's index changes when an earlier one is erased.
  std::vector<std::vector<T>> blocks_;
};

// The method bodies are in the .cc file, so another T needs its own instantiation there to link.
extern template class DataBase<char>;

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_DATA_BASE_H
