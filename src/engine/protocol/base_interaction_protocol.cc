/*
 * Holds, per thread, the JSON reading of the service event being delivered, set and cleared by a
 * scope object, and completes the protocol base class.
 */
#include "engine/protocol/base_interaction_protocol.h"

#include "engine/protocol/protocol_event_callback.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "BaseIntPro";
thread_local Json::Value* t_service_reading = nullptr;
}  // namespace

ServiceReadingScope::ServiceReadingScope(Json::Value* reading) { t_service_reading = reading; }
// Sets null rather than an earlier pointer, so an inner scope on the same thread ends the outer
// one's reading too.
ServiceReadingScope::~ServiceReadingScope() { t_service_reading = nullptr; }
Json::Value* ServiceReadingScope::Take() {
  Json::Value* reading = t_service_reading;
  t_service_reading = nullptr;
  return reading;
}

BaseInteractionProtocol::BaseInteractionProtocol() = default;

BaseInteractionProtocol::~BaseInteractionProtocol() {
  RZ_LOGI(kTag, "BaseInteractionProtocol destructor");
  engine_ = nullptr;
  RZ_LOGI(kTag, "BaseInteractionProtocol destructor done");
}

}  // namespace redezur
