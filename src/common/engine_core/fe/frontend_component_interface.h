#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_FRONTEND_COMPONENT_INTERFACE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_FRONTEND_COMPONENT_INTERFACE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

namespace deradudo {

// One stage of the feature pipeline. Each source feeds a bounded ring of
// frames; a finished output frame goes to every successor at once or to
// none, and the input it came from is dropped only once all took it.
class FrontendComponentInterface {
 public:
  // Frames each input ring holds (only FeatureBuffer grows its ring).
  static constexpr uint64_t kRingFrames = 128;

  explicit FrontendComponentInterface(const std::string& name);
  virtual ~FrontendComponentInterface();
  FrontendComponentInterface(const FrontendComponentInterface&) = delete;
  FrontendComponentInterface& operator=(const FrontendComponentInterface&) = delete;

  // Empties every input ring; components with run-time state clear it too.
  virtual FrontendComponentInterface* Reset();
  // Sizes rings and dimensions; runs after the sources were initialised.
  virtual void Init();
  // Hands every frame that can be computed to the successors, oldest
  // first; false at the first refusal or without a ring.
  virtual bool ProcessFrames();
  virtual bool InputFinished();
  // Appends one frame from source (null: external input); false when the
  // ring is full or the length is not the ring's row count.
  virtual bool AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                            uint64_t length);
  virtual uint64_t NumFreeFrames(const FrontendComponentInterface* source);

  // All or nothing: false, nothing handed over, when there is no successor
  // or one of them has no room. Null frame: the output frame's column 0.
  bool PushToSuccessors(const float* frame = nullptr);

  const std::string& Name() const { return name_; }
  int32_t InputDim() const { return input_dim_; }
  int32_t OutputDim() const { return output_dim_; }
  void SetInputDim(int32_t dim) { input_dim_ = dim; }
  size_t NumRings() const { return rings_.size(); }
  // Frames queued in ring i.
  uint64_t NumQueued(size_t ring = 0) const;
  const std::vector<FrontendComponentInterface*>& Successors() const { return successors_; }

  friend void Connect(FrontendComponentInterface* component, FrontendComponentInterface* source);

 protected:
  // The ring of source; a source missing from the map is given ring 0.
  int64_t RingIndexOf(const FrontendComponentInterface* source);
  xnnFloatRuntimeMatrix& Ring(size_t i) { return *rings_[i]; }
  const xnnFloatRuntimeMatrix& Ring(size_t i) const { return *rings_[i]; }
  // The i-th oldest frame of a ring.
  static const float* QueuedFrame(const xnnFloatRuntimeMatrix& ring, uint64_t i);
  static float* QueuedFrame(xnnFloatRuntimeMatrix& ring, uint64_t i);
  bool HasRing() const { return !rings_.empty(); }
  // For single-source components: whether source is the one feeding ring 0.
  bool IsRingZeroSource(const FrontendComponentInterface* source) const;
  // For single-source components that need context around each frame: the
  // first frame is queued `pad` more times in front (false when that cannot
  // fit), and at the end the newest frame `pad` more times before the last
  // processing.
  bool AcceptPaddedFrame(const FrontendComponentInterface* source, const float* frame,
                         uint64_t length, uint64_t pad);
  bool FinishPadded(int64_t pad);

  std::string name_;
  std::vector<std::unique_ptr<xnnFloatRuntimeMatrix>> rings_;
  // Ordered by connection (ring index), so sources are visited in order.
  std::vector<std::pair<const FrontendComponentInterface*, int64_t>> sources_;
  xnnFloatRuntimeMatrix output_;
  std::vector<FrontendComponentInterface*> successors_;
  int32_t input_dim_ = 0;
  int32_t output_dim_ = 0;
};

// Makes source a predecessor of component: component joins source's
// successors (when source is not null) and gets one more ring for it.
void Connect(FrontendComponentInterface* component, FrontendComponentInterface* source);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_FRONTEND_COMPONENT_INTERFACE_H
