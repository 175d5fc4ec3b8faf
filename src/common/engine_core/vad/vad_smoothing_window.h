#ifndef REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_SMOOTHING_WINDOW_H
#define REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_SMOOTHING_WINDOW_H

#include <cstdint>
#include <vector>

namespace deradudo {

// Sliding count of speech decisions with its own speech/silence state.
class VadSmoothingWindow {
 public:
  // Sizes from milliseconds; a frame duration of 0 gives 0 frames.
  void Configure(int32_t window_ms, int32_t start_ms, int32_t end_ms, int32_t frame_ms);
  void SetWindowMs(int32_t ms);
  void SetStartMs(int32_t ms);
  void SetEndMs(int32_t ms);
  void Clear();
  // One decision (0 or 1) -> a VadWindowResult.
  int32_t Update(int32_t decision);

  int32_t size() const { return static_cast<int32_t>(ring_.size()); }
  int32_t count() const { return count_; }
  int32_t start_count() const { return start_count_; }
  int32_t end_count() const { return end_count_; }

 private:
  int32_t Frames(int32_t ms) const { return frame_ms_ > 0 ? ms / frame_ms_ : 0; }

  std::vector<int32_t> ring_;
  int32_t position_ = 0;
  int32_t count_ = 0;
  int32_t start_count_ = 0;
  int32_t end_count_ = 0;
  bool speech_ = false;
  int32_t frame_ms_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_VAD_VAD_SMOOTHING_WINDOW_H
