#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_FEATURE_BUFFER_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_FEATURE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/engine_core/fe/frontend_component_interface.h"

namespace deradudo {

// A single-source frame store: the pipeline's output (its ring holds the
// finished frames) and the first stage of raw-feature pipelines. Its ring
// doubles when full, so it never refuses a frame of the right length.
class FeatureBuffer : public FrontendComponentInterface {
 public:
  explicit FeatureBuffer(const std::string& name, int32_t dim = 0);

  void Init() override;
  bool AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                    uint64_t length) override;
  uint64_t NumFreeFrames(const FrontendComponentInterface* source) override;

  // The stored frames, oldest first, for the pipeline's readers.
  xnnFloatRuntimeMatrix& Frames() { return Ring(0); }
  uint64_t NumFrames() const { return NumQueued(0); }

 private:
  void GrowIfFull(xnnFloatRuntimeMatrix& ring);
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_FEATURE_BUFFER_H
