#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_AUDIO_LIST_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_AUDIO_LIST_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/engine_core/base/circular_mem_pool.h"
#include "common/engine_core/kws/sdk_common.h"

namespace voredurera {

// The most recent microphone audio as numbered frames of frame_bytes, at
// most capacity of them, so the audio of a keyword can be cut out after it
// was spotted. Sample memory is one ring sized for the whole capacity and
// the frame records sit in a fixed ring too, so adding audio allocates
// nothing. One producer adds; readers walk the frames under the lock.
class AudioList {
 public:
  AudioList(int32_t frame_bytes, int32_t capacity_frames);
  virtual ~AudioList();
  AudioList(const AudioList&) = delete;
  AudioList& operator=(const AudioList&) = delete;

  // Appends PCM of any length; whole frames join the list, the rest waits
  // in the staging buffer for the next call.
  void AddAudio(const void* data, int32_t bytes, float vad_prob);
  void DropOldest();
  // Removes every frame; frame numbers start again at 0.
  void Clear();
  // Clear, and forget the staged bytes and the ring's positions.
  void Reset();

  // Frames added since creation or the last Clear (the next frame's index).
  int32_t FramesAdded() const;
  int32_t Size() const;
  int32_t StagedBytes() const { return staged_; }
  int32_t frame_bytes() const { return frame_bytes_; }
  int32_t capacity() const { return capacity_; }

  // Calls visit(const SdkCommon&) for every frame, oldest first, holding
  // the lock so no frame is dropped meanwhile.
  template <class Visit>
  void ForEachFrame(Visit visit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int32_t i = 0; i < count_; ++i) visit(records_[(head_ + i) % records_.size()]);
  }

 private:
  void AddFrame(const uint8_t* bytes, int32_t length, float vad_prob);
  void DropOldestLocked();

  const int32_t frame_bytes_;
  const int32_t capacity_;
  deradudo::CircularMemPool pool_;
  std::unique_ptr<uint8_t[]> staging_;
  int32_t staged_ = 0;
  mutable std::mutex mutex_;
  std::vector<SdkCommon> records_;
  int32_t head_ = 0;
  int32_t count_ = 0;
  int32_t frames_added_ = 0;
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_AUDIO_LIST_H
