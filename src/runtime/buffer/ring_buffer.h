#ifndef REDEZUR_RUNTIME_BUFFER_RING_BUFFER_H
#define REDEZUR_RUNTIME_BUFFER_RING_BUFFER_H

#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/buffer/page_memory.h"

namespace redezur {

// Contiguous byte ring for 16-bit mono PCM or encoded audio. Reads are
// all-or-nothing; a write that does not fit drops the oldest bytes. Keeps
// the audio time of the oldest byte held and of the end of the newest one.
// Every operation but BytesForMs takes the ring's own mutex.
class RingBuffer {
 public:
  RingBuffer() = default;
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Returns 0, or 11 when the buffer cannot be allocated.
  int Init(const char* name, int size, int sample_rate);
  // Returns length, or 0 when refused.
  int Write(const void* source, int length);
  // Copies and consumes exactly length bytes; 0 when fewer are held.
  int Read(void* destination, int length);
  // Copies the oldest length bytes without consuming them.
  int Peek(char* destination, int length);
  // Drops the oldest length bytes; 0 when fewer are held.
  int Discard(int length);
  int GetFilledSize();
  bool IsEmpty();
  int64_t GetStartTs();
  int64_t GetEndTs();
  int BytesForMs(int ms) const;
  void Reset();
  void Release();

 private:
  int DiscardLocked(int length);
  int CopyOutLocked(char* destination, int length) const;
  int FilledFromPositionsLocked() const;
  void CheckGuardLocked() const;
  int64_t DurationMs(int64_t bytes) const;

  std::string name_;
  PageMemory memory_;
  char* buffer_ = nullptr;  // memory_'s bytes, null while it holds none
  int size_ = 0;
  int filled_ = 0;
  int written_ = 0;  // bytes from buffer_ on written since it was last zeroed
  char* read_pos_ = nullptr;
  char* write_pos_ = nullptr;
  std::mutex mutex_;
  int64_t start_ts_ = 0;
  int64_t end_ts_ = 0;
  int sample_rate_ = 16000;
};

}  // namespace redezur

#endif  // REDEZUR_RUNTIME_BUFFER_RING_BUFFER_H
