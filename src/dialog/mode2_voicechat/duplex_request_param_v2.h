#ifndef REDEZUR_DIALOG_MODE2_VOICECHAT_DUPLEX_REQUEST_PARAM_V2_H
#define REDEZUR_DIALOG_MODE2_VOICECHAT_DUPLEX_REQUEST_PARAM_V2_H

#include <json/json.h>

#include <string>

#include "dialog/mode2_voicechat/voicechat_command_builder.h"
#include "dialog/session/orv_mode_request_param.h"

namespace redezur {

// Request parameters of protocol mode 2 (the "VoiceChat" protocol): every
// command is one compact JSON object with a "header" and, for most commands,
// a "payload". The header's message_id is new in every text built; only
// getStartCommand draws a new task id.
class DuplexRequestParamV2 : public OrvModeRequestParam {
 public:
  explicit DuplexRequestParamV2(const void* log_id = nullptr);
  ~DuplexRequestParamV2() override;

  std::string getUpdateInfoCommand(Json::Value attributes, const std::string& text) override;

  // A command text as it may be logged: every app key (and token) masked.
  std::string maskCommandForLog(const std::string& text) const override;

 protected:
  // No Initialize, AvatarStateChanged or heart-beat command; the protocol
  // has no cancel, so CancelHumanSpeech stops the speech (and its partner is
  // empty).
  std::string buildCommand(Command command, bool renew_request_id) override;

 private:
  void fillHeader(Json::Value* header, const std::string& name) const;
  void addExtendAttribute(Json::Value* payload, const std::string& member,
                          const std::string& command) const;
  void addAllCustomParams(Json::Value* command, const std::string& name) const;
  // A payload holding dialog_id when one is set, else an empty object.
  Json::Value dialogPayload() const;

  std::string buildStart() const;
  std::string buildStop() const;
  // SendSpeech and StopSpeech.
  std::string buildSpeech(const std::string& name) const;
  // RequestToSpeak, LocalRespondingStarted and LocalRespondingEnded.
  std::string buildDialogOnly(const std::string& name, bool custom_params) const;
  std::string buildUpdateInfo(const Json::Value& attributes) const;
  std::string buildRequestToRespond() const;
  std::string buildCustomMessage() const;

  std::string send_speech_name_;
  std::string stop_speech_name_;
  std::string request_to_speak_name_;
  std::string request_to_respond_name_;
  std::string local_responding_started_name_;
  std::string local_responding_ended_name_;
  std::string update_info_name_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_MODE2_VOICECHAT_DUPLEX_REQUEST_PARAM_V2_H
