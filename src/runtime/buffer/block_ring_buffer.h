#ifndef REDEZUR_RUNTIME_BUFFER_BLOCK_RING_BUFFER_H
#define REDEZUR_RUNTIME_BUFFER_BLOCK_RING_BUFFER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/buffer/page_memory.h"

namespace redezur {

// First-in-first-out store of audio blocks, each stamped with the capture
// time of its first unread byte. Resident mode works on a pool of equal
// blocks allocated once, a write first filling the newest block's free tail
// (whose bytes then follow that block's time stamp); growing mode keeps one
// heap block per write. A write that does not fit drops the oldest audio,
// whole blocks in resident mode, and says so in a warning.
class BlockRingBuffer {
 public:
  struct Block {
    uint8_t* data = nullptr;           // in the pool (resident mode), or `owned`
    std::unique_ptr<uint8_t[]> owned;  // growing mode's own block
    uint32_t capacity = 0;             // element size in resident mode, 0 when growing
    uint32_t read_offset = 0;          // bytes already taken from the front
    uint32_t filled = 0;               // unread bytes
    int64_t timestamp = 0;             // ms of the first unread byte
    int32_t index = 0;                 // pool slot at creation (resident mode)
  };

  BlockRingBuffer() = default;
  ~BlockRingBuffer();
  BlockRingBuffer(const BlockRingBuffer&) = delete;
  BlockRingBuffer& operator=(const BlockRingBuffer&) = delete;

  // Returns 0, or -53 for a resident pool without blocks.
  int Init(const char* name, int limit, int sample_rate, bool resident, int element_size,
           int element_count);
  // Returns length, or 0 when refused.
  int Write(const void* source, int length, uint64_t timestamp);
  // Writes only what fits without dropping older audio: length, or 0 (and
  // nothing written) when the ring has no room for all of it now.
  int WriteIfRoom(const void* source, int length, uint64_t timestamp);
  int GetLimit();
  // Reads up to length bytes; *timestamp gets the time of the first byte.
  int Read(void* destination, int length, uint64_t* timestamp);
  int GetFilledSize();
  bool IsEmpty();
  void Reset();
  void Release();

 private:
  int WriteLocked(const void* source, int length, uint64_t timestamp);
  int FreeBytesLocked() const;
  void CompactLocked();
  void FreeBlocksLocked();
  void NoteWrittenLocked(const uint8_t* end);  // a pool write ended at `end`
  int64_t DurationMs(int64_t bytes) const;

  std::mutex mutex_;
  std::vector<Block> blocks_;
  PageMemory pool_;     // resident mode's blocks, one after another
  size_t written_ = 0;  // pool bytes from its start written since last zeroed
  int limit_ = 0;
  int filled_ = 0;
  int sample_rate_ = 16000;
  bool resident_ = false;
  int element_size_ = 0;
  int element_count_ = 0;
  int used_blocks_ = 0;
  std::string name_;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_BUFFER_BLOCK_RING_BUFFER_H
