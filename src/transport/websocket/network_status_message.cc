/*
 * Builds a compact JSON message that reports latency in the shape of a successful service event,
 * with the header layout chosen by protocol mode.
 */
#include "transport/websocket/network_status_message.h"

#include <json/json.h>

#include "runtime/util/uuid_utils.h"

namespace convtrans {

std::string BuildNetworkStatusMessage(int protocol_mode, uint64_t latency_ms) {
  Json::Value root(Json::objectValue);
  if (protocol_mode == 3) {
    root["header"]["request_id"] = redezur::GenerateUuidText();
    root["header"]["status_code"] = 200;
    root["header"]["status_name"] = "Success";
    root["payload"]["output"]["event"] = "NetworkStatus";
  } else {
    root["header"]["name"] = "NetworkStatus";
    root["header"]["namespace"] = "VoiceChat";
    root["header"]["status_text"] = "Gateway:SUCCESS:Success.";
    root["header"]["status"] = 20000000;
  }
  // Common to both layouts: it sits beside "output" in mode 3 and is the payload's only member
  // otherwise.
  root["payload"]["latency"] = Json::UInt64(latency_ms);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

}  // namespace convtrans
