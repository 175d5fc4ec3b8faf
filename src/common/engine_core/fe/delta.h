#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_DELTA_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_DELTA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/frontend_component_interface.h"

namespace deradudo {

// Regression delta of one order over a window of frames; the first frame
// is repeated before the utterance and the last after it, so every input
// frame gives one output frame.
class Delta : public FrontendComponentInterface {
 public:
  Delta(OptionsItf* opts, const std::string& name, int32_t order);
  ~Delta() override;

  // Throws std::runtime_error for a window of 0.
  void Init() override;
  bool ProcessFrames() override;
  bool InputFinished() override;
  // Throws std::runtime_error for a second source.
  bool AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                    uint64_t length) override;

  const std::vector<float>& Filter() const { return filter_; }

 private:
  int32_t window_ = 2;
  int32_t order_;
  std::vector<float> filter_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_DELTA_H
