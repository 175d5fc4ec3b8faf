#ifndef REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_REQUEST_GENERATOR_H
#define REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_REQUEST_GENERATOR_H

#include <json/json.h>

#include <string>

#include "dialog/mode3_kestrum/kestrum_command_builder.h"
#include "dialog/session/orv_request_generator.h"

namespace redezur {

// The task-protocol commands ("run-task", "continue-task", "finish-task")
// for the RTC chain, built by the same steps as the WebSocket chain's and
// written the same way: one compact line without a final line feed. Values
// come only from setParam and the extend setters, persist between requests
// and are never cleared by building one. No request gives an empty text.
class KestrumRequestGenerator : public OrvRequestGenerator {
 public:
  KestrumRequestGenerator();
  ~KestrumRequestGenerator() override;

  // The base's keys, and the text keys AppId and WorkspaceId. Any other key,
  // ApiKey included: -1 and dropped (no command carries a credential).
  int setParam(const char* key, const char* value) override;

  std::string getStartRequest() override;
  std::string getStopRequest() override;
  std::string getSendSpeechRequest() override;
  std::string getStopSpeechRequest() override;
  std::string getRequestToSpeakRequest() override;
  std::string getRequestToRespondRequest(const std::string& params) override;
  std::string getLocalRespondingStartedRequest() override;
  std::string getLocalRespondingEndedRequest() override;
  std::string getAvatarStateChangedRequest() override;
  std::string getStartedReceivedRequest() override;
  // payload.parameters: the extend parameter "parameters" as the base, with
  // images, client_info and biz_params merged into it.
  std::string getUpdateInfoRequest(const Json::Value& info, const std::string& key) override;
  // A header or payload the message lacks, or holds as a non-object, is an
  // empty object.
  std::string getCustomRequest(const Json::Value& message) override;
  std::string getHeartBeatRequest() override;

 private:
  kestrum::CommandContext context() const;
  std::string continueOnly(Command command, bool custom_params) const;

  std::string app_id_;
  std::string workspace_id_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE3_KESTRUM_KESTRUM_REQUEST_GENERATOR_H
