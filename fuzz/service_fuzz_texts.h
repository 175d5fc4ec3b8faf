#ifndef REDEZUR_FUZZ_SERVICE_FUZZ_TEXTS_H
#define REDEZUR_FUZZ_SERVICE_FUZZ_TEXTS_H

// The service's opening texts in protocol modes 1, 2 and 3, for the targets
// that play the service.

#include <json/json.h>

#include <string>

namespace service_fuzz {

// The texts the service sends in each protocol mode.
class ServiceTexts {
 public:
  // An event named `name` (mode 3: the output's event), with the dialog
  // state when one is given.
  static std::string Event(int mode, const std::string& name, const std::string& task_id,
                           const std::string& state = std::string()) {
    Json::Value root(Json::objectValue);
    Json::Value& header = root["header"];
    Json::Value& payload = root["payload"];
    payload = Json::Value(Json::objectValue);
    if (mode == 3) {
      header["event"] = "result-generated";
      header["request_id"] = "r1";
      header["status_code"] = 200;
      header["status_name"] = "Success";
      header["task_id"] = task_id;
      Json::Value& output = payload["output"];
      output["event"] = name;
      output["dialog_id"] = "d1";
      if (!state.empty()) output["state"] = state;
    } else {
      header["name"] = name;
      header["namespace"] = mode == 1 ? "Conversation" : "VoiceChat";
      header["message_id"] = "m1";
      header["status"] = 20000000;
      header["status_text"] = "ok";
      header["task_id"] = task_id;
      if (mode == 1) header["session_id"] = "s1";
      if (name == "Started") payload["dialog_id"] = "d1";
      if (!state.empty()) payload["state"] = state;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
  }
};

}  // namespace service_fuzz

#endif  // REDEZUR_FUZZ_SERVICE_FUZZ_TEXTS_H
