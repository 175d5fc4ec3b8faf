#ifndef REDEZUR_DIALOG_DUPLEX_REQUEST_PARAM_H
#define REDEZUR_DIALOG_DUPLEX_REQUEST_PARAM_H

#include <json/json.h>

#include <string>

#include "dialog/session/orv_request_param.h"

namespace redezur {

// Request parameters of protocol mode 1 (the "Conversation" protocol): every
// command is one compact JSON text ending with a line feed, with a "header"
// and, for most commands, a "payload". Each sending operation renews
// "RequestId"; its KeepRequestId partner builds the same text with the ids as
// they are and the token masked, for the log line.
class DuplexRequestParam : public IOrvRequestParam {
 public:
  DuplexRequestParam();
  ~DuplexRequestParam() override;

  std::string getInitializeCommand() override;
  std::string getInitializeCommandKeepRequestId() override;
  std::string getStartCommand() override;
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
  std::string getHumanListeningStartedCommand() override;
  std::string getHumanListeningStartedCommandKeepRequestId() override;
  std::string getHumanListeningEndedCommand() override;
  std::string getHumanListeningEndedCommandKeepRequestId() override;
  // The mode has no UpdateInfo command: empty text.
  std::string getUpdateInfoCommand(Json::Value attributes, const std::string& text) override;
  std::string getAvatarStateChangedCommand() override;
  std::string getAvatarStateChangedCommandKeepRequestId() override;
  // The mode has no RequestToRespond, custom-message or heart-beat command.
  std::string getRequestToRespondCommand() override;
  std::string getRequestToRespondCommandKeepRequestId() override;
  std::string getCustomMessageCommand() override;
  std::string getHeartBeatCommand() override;

  // Unknown keys are kept among the custom parameters; a null value gives -1.
  int setParam(const char* key, const char* value) override;
  int setExtendParam(const char* name, const Json::Value& value) override;
  int setExtendRule(const Json::Value& value) override;
  // Always the empty text in this mode.
  std::string getParam(const char* key) override;

 private:
  enum class Payload { kNone, kAlways };

  // Name := command, and for a sending operation RequestId := new UUID.
  void prepare(const std::string& command, bool new_request_id);
  // token (masked for the log), session_id, request_id, namespace, name.
  void fillCommonHeader(Json::Value* header, bool for_log) const;
  void addExtendAttribute(Json::Value* target, const std::string& key,
                          const std::string& command) const;
  void addAllCustomParams(Json::Value* root, const std::string& command) const;
  std::string finish(Json::Value* root, const std::string& command) const;

  std::string buildInitialize(bool for_log) const;
  std::string buildStart(bool for_log) const;
  // Commands whose header is the common header alone.
  std::string buildPlain(const std::string& command, Payload payload, bool for_log) const;
  std::string buildSendHumanSpeech(bool for_log) const;
  std::string buildHumanRequestToSpeak(bool for_log) const;
  std::string buildAvatarStateChanged() const;

  std::string send_human_speech_name_;
  std::string stop_human_speech_name_;
  std::string cancel_human_speech_name_;
  std::string human_request_to_speak_name_;
  std::string human_listening_started_name_;
  std::string human_listening_ended_name_;
  std::string update_info_name_;
  std::string avatar_state_changed_name_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_DUPLEX_REQUEST_PARAM_H
