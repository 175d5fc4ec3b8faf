#include "engine/protocol/base_interaction_protocol.h"

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "BaseIntPro";
}  // namespace

BaseInteractionProtocol::BaseInteractionProtocol() = default;

BaseInteractionProtocol::~BaseInteractionProtocol() {
  RZ_LOGI(kTag, "BaseInteractionProtocol destructor");
  engine_ = nullptr;
  RZ_LOGI(kTag, "BaseInteractionProtocol destructor done");
}

}  // namespace redezur
