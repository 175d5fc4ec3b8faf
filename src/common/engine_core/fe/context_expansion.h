#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_CONTEXT_EXPANSION_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_CONTEXT_EXPANSION_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/engine_core/base/options_itf.h"
#include "common/engine_core/fe/frontend_component_interface.h"

namespace deradudo {

// Splices each frame with its left and right neighbours, oldest first;
// the first and the last frame are repeated at the utterance's edges.
class ContextExpansion : public FrontendComponentInterface {
 public:
  ContextExpansion(OptionsItf* opts, const std::string& name);

  void Init() override;
  bool ProcessFrames() override;
  bool InputFinished() override;
  // Throws std::runtime_error for a second source.
  bool AcceptFrames(const FrontendComponentInterface* source, const float* frame,
                    uint64_t length) override;

 private:
  int32_t left_ = 5;
  int32_t right_ = 5;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_CONTEXT_EXPANSION_H
