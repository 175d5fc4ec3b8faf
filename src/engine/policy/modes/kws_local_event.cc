/*
 * Builds the JSON text of a locally made event in one of two layouts, chosen by the protocol mode.
 * KESTRUM puts the event name into the payload's output; other modes put it into the header.
 */
#include "engine/policy/modes/kws_local_event.h"

#include "dialog/session/orv_protocol_mode.h"
#include "runtime/json/json_helpers.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {

std::string BuildKwsLocalEventText(int protocol_mode, const std::string& name,
                                   const std::string& task_id, bool with_local_task_id,
                                   const std::string& local_task_id, const Json::Value& fields) {
  Json::Value root(Json::objectValue);
  Json::Value& header = root["header"];
  // A copy, since the name may be added to it; anything but an object counts as having no members.
  Json::Value own = fields.isObject() ? fields : Json::Value(Json::objectValue);
  if (protocol_mode == KESTRUM) {
    header["request_id"] = GenerateUuidText();
    header["task_id"] = task_id;
    if (with_local_task_id) header["local_task_id"] = local_task_id;
    header["status_code"] = 200;
    header["status_name"] = "Success";
    header["status_message"] = "Success";
    // Replaces a member called "event" if the caller's fields hold one.
    own["event"] = name;
    root["payload"]["output"] = own;
  } else {
    header["namespace"] = "VoiceChat";
    header["name"] = name;
    header["message_id"] = GenerateUuidText();
    header["task_id"] = task_id;
    if (with_local_task_id) header["local_task_id"] = local_task_id;
    root["payload"] = own;
  }
  return config_json::WriteCompact(root);
}

}  // namespace redezur
