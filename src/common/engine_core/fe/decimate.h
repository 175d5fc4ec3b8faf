#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_DECIMATE_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_DECIMATE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/frontend_component_interface.h"

namespace deradudo {

// Keeps the frames whose index (from 0 after Reset) minus the begin frame
// is a multiple of the factor (C++ remainder; factor 0 keeps only the begin
// frame itself).
class Decimate : public FrontendComponentInterface {
 public:
  Decimate(OptionsItf* opts, const std::string& name, int32_t factor);

  FrontendComponentInterface* Reset() override;
  void Init() override;
  bool ProcessFrames() override;
  // Throws std::runtime_error for a second source.
  bool AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                    uint64_t length) override;

 private:
  bool Keeps(int32_t index) const;

  int32_t factor_;
  int32_t begin_frame_ = 0;
  int32_t counter_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_DECIMATE_H
