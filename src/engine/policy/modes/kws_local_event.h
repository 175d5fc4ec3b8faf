#ifndef REDEZUR_ENGINE_POLICY_MODES_KWS_LOCAL_EVENT_H
#define REDEZUR_ENGINE_POLICY_MODES_KWS_LOCAL_EVENT_H

#include <json/json.h>

#include <string>

namespace redezur {

// The text of an event the wake-word policy makes itself, in the shape of
// the service's messages of the protocol mode, so that the host reads local
// and remote events with one parser. `fields` are the event's own members;
// local_task_id is written only when with_local_task_id is set.
std::string BuildKwsLocalEventText(int protocol_mode, const std::string& name,
                                   const std::string& task_id, bool with_local_task_id,
                                   const std::string& local_task_id, const Json::Value& fields);

}  // namespace redezur

#endif  // REDEZUR_ENGINE_POLICY_MODES_KWS_LOCAL_EVENT_H
