/*
 * Cuts a byte stream into fixed-size frames and keeps the latest ones in a ring. AddAudio
 * completes the staged frame first, hands whole frames to AddFrame and stages what is left.
 * AddFrame takes sample memory from the pool and drops the oldest frame when records or memory run
 * out. The staging buffer is filled outside the lock, so AddAudio needs a single caller at a time.
 */
#include "common/engine_core/kws/audio_list.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace voredurera {

// The later members are computed from frame_bytes_ and capacity_, so the declaration order in the
// class matters. Frames of 640 bytes and a capacity of 50 give a pool of 32000 bytes and 51
// records.
AudioList::AudioList(int32_t frame_bytes, int32_t capacity_frames)
    : frame_bytes_(std::max<int32_t>(frame_bytes, 2)),
      // The pool's size is an int32: more frames than it can hold would
      // wrap round to a pool that keeps nothing.
      capacity_(std::min<int32_t>(std::max<int32_t>(capacity_frames, 1),
                                  std::numeric_limits<int32_t>::max() / frame_bytes_)),
      pool_(frame_bytes_ * capacity_),
      staging_(new uint8_t[static_cast<size_t>(frame_bytes_)]),
      records_(static_cast<size_t>(capacity_) + 1) {}

AudioList::~AudioList() { Clear(); }

void AudioList::AddAudio(const void* data, int32_t bytes, float vad_prob) {
  if (data == nullptr || bytes <= 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // With 640-byte frames and 600 bytes staged, 700 new bytes first give 40 to complete the staged
  // frame; the other 660 make one frame and leave 20 staged.
  if (staged_ > 0) {
    if (staged_ + bytes < frame_bytes_) {
      memcpy(staging_.get() + staged_, in, static_cast<size_t>(bytes));
      staged_ += bytes;
      return;
    }
    const int32_t fill = frame_bytes_ - staged_;
    memcpy(staging_.get() + staged_, in, static_cast<size_t>(fill));
    AddFrame(staging_.get(), frame_bytes_, vad_prob);
    staged_ = 0;
    in += fill;
    bytes -= fill;
  }
  while (bytes >= frame_bytes_) {
    AddFrame(in, frame_bytes_, vad_prob);
    in += frame_bytes_;
    bytes -= frame_bytes_;
  }
  if (bytes > 0) {
    memcpy(staging_.get(), in, static_cast<size_t>(bytes));
    staged_ = bytes;
  }
}

void AudioList::AddFrame(const uint8_t* bytes, int32_t length, float vad_prob) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == static_cast<int32_t>(records_.size())) DropOldestLocked();
  uint8_t* memory = pool_.Alloc(length);
  // One old frame is given up for the new one. If memory is still refused, the new frame is
  // discarded and frames_added_ stays put, so the kept frames have consecutive indexes.
  if (memory == nullptr) {
    DropOldestLocked();
    memory = pool_.Alloc(length);
    if (memory == nullptr) return;
  }
  // The slot after the newest frame, wrapping round: head_ 49 with 3 frames in 51 records gives
  // slot 1.
  SdkCommon& frame = records_[(head_ + count_) % records_.size()];
  frame.Init();
  frame.SetBuffer(reinterpret_cast<int16_t*>(memory));
  frame.LoadSamples(bytes, length);
  frame.SetSampleCount(length / frame.bytes_per_sample);
  frame.SetVadProb(0, vad_prob);
  frame.index = frames_added_++;
  ++count_;
}

void AudioList::DropOldest() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropOldestLocked();
}

// The caller holds mutex_. The pool needs the record's pointer and size, so the memory is freed
// before the record is destroyed.
void AudioList::DropOldestLocked() {
  if (count_ == 0) return;
  SdkCommon& frame = records_[head_];
  pool_.Free(frame.samples, frame.Bytes());
  frame.Destroy();
  head_ = (head_ + 1) % static_cast<int32_t>(records_.size());
  --count_;
}

void AudioList::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (count_ > 0) DropOldestLocked();
  head_ = 0;
  frames_added_ = 0;
}

void AudioList::Reset() {
  // Clear takes the lock itself and the mutex is not recursive, so it has to run before the lock
  // below. It also hands the frames' memory back before the pool is reset.
  Clear();
  std::lock_guard<std::mutex> lock(mutex_);
  pool_.Reset();
  staged_ = 0;
}

int32_t AudioList::FramesAdded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_added_;
}

int32_t AudioList::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace voredurera
