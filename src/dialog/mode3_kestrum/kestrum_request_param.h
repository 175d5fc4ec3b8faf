#ifndef REDEZUR_DIALOG_KESTRUM_REQUEST_PARAM_H
#define REDEZUR_DIALOG_KESTRUM_REQUEST_PARAM_H

#include <json/json.h>

#include <string>

#include "dialog/mode3_kestrum/kestrum_command_builder.h"
#include "dialog/session/orv_request_param.h"

namespace redezur {

// Request parameters of protocol mode 3, the task protocol: the dialog is
// one task opened by "run-task", driven by "continue-task" commands that
// each carry one directive, and closed by "finish-task". Every command of one
// object carries the same task_id: this mode has no request identifier, so
// the two operations of each pair give the same text (but Start, whose
// second form is the log copy with its identifiers shortened).
class KestrumRequestParam : public IOrvRequestParam {
 public:
  explicit KestrumRequestParam(const void* log_id = nullptr);
  ~KestrumRequestParam() override;

  // No Initialize command in this mode: empty.
  std::string getInitializeCommand() override;
  std::string getInitializeCommandKeepRequestId() override;
  std::string getStartCommand() override;
  // The Start text for the log: input apikey, app_id, workspace_id cut to
  // four characters.
  std::string getStartCommandKeepRequestId() override;
  std::string getStopCommand() override;
  std::string getStopCommandKeepRequestId() override;
  std::string getSendHumanSpeechCommand() override;
  std::string getSendHumanSpeechCommandKeepRequestId() override;
  std::string getStopHumanSpeechCommand() override;
  std::string getStopHumanSpeechCommandKeepRequestId() override;
  std::string getCancelHumanSpeechCommand() override;
  std::string getCancelHumanSpeechCommandKeepRequestId() override;
  std::string getHumanRequestToSpeakCommand() override;
  std::string getHumanRequestToSpeakCommandKeepRequestId() override;
  // LocalRespondingStarted / LocalRespondingEnded.
  std::string getHumanListeningStartedCommand() override;
  std::string getHumanListeningStartedCommandKeepRequestId() override;
  std::string getHumanListeningEndedCommand() override;
  std::string getHumanListeningEndedCommandKeepRequestId() override;
  // The arguments are not read: the update comes as extend parameters.
  std::string getUpdateInfoCommand(Json::Value attributes, const std::string& text) override;
  // No avatar-state command in this mode: empty.
  std::string getAvatarStateChangedCommand() override;
  std::string getAvatarStateChangedCommandKeepRequestId() override;
  std::string getRequestToRespondCommand() override;
  std::string getRequestToRespondCommandKeepRequestId() override;
  // Empty (and an error line) when CustomMessage is not a JSON object.
  std::string getCustomMessageCommand() override;
  std::string getHeartBeatCommand() override;

  // Unknown keys are kept among the custom parameters (no command reads
  // them); a null key or value gives -1.
  int setParam(const char* key, const char* value) override;
  int setExtendParam(const char* name, const Json::Value& value) override;
  int setExtendRule(const Json::Value& value) override;
  // The base's answer for the keys this mode knows, empty for the others.
  std::string getParam(const char* key) override;

  // A command text as it may be logged: credentials masked, identifiers cut.
  std::string maskCommandForLog(const std::string& text) const override;

 private:
  kestrum::CommandContext context() const;

  std::string send_speech_name_;
  std::string stop_speech_name_;
  std::string cancel_speech_name_;
  std::string request_to_speak_name_;
  std::string request_to_respond_name_;
  std::string local_responding_started_name_;
  std::string local_responding_ended_name_;
  std::string update_info_name_;
  std::string heart_beat_name_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_KESTRUM_REQUEST_PARAM_H
