#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_CONCATENATOR_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_CONCATENATOR_H

#include <string>

#include "common/engine_core/fe/frontend_component_interface.h"

namespace deradudo {

// Joins the oldest frame of each source, in connection order, while every
// source has one; a source that runs ahead stays queued.
class Concatenator : public FrontendComponentInterface {
 public:
  explicit Concatenator(const std::string& name);

  void Init() override;
  bool ProcessFrames() override;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_CONCATENATOR_H
