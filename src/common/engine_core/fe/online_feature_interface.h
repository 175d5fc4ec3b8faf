#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_FEATURE_INTERFACE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_FEATURE_INTERFACE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deradudo {

// A source of feature frames that become ready over time.
class OnlineFeatureInterface {
 public:
  virtual int32_t Dim() const = 0;
  virtual int32_t NumFramesReady() const = 0;
  virtual bool IsLastFrame(int32_t frame) const = 0;
  // frame below NumFramesReady(), feat of Dim() values.
  virtual void GetFrame(int32_t frame, std::vector<float>* feat) = 0;
  virtual ~OnlineFeatureInterface() = default;
};

// A frame source fed with audio.
class OnlineBaseFeature : public OnlineFeatureInterface {
 public:
  virtual void AcceptWaveform(float sample_rate, const std::vector<float>& waveform) = 0;
  virtual void InputFinished() = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_ONLINE_FEATURE_INTERFACE_H
