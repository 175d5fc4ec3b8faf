#ifndef REDEZUR_DIALOG_MODE1_DUPLEX_DUPLEX_REQUEST_PARAM_H
#define REDEZUR_DIALOG_MODE1_DUPLEX_DUPLEX_REQUEST_PARAM_H

#include <json/json.h>

#include <string>

#include "dialog/session/orv_mode_request_param.h"

namespace redezur {

// Request parameters of protocol mode 1 (the "Conversation" protocol): every
// command is one compact JSON text ending with a line feed, with a "header"
// and, for most commands, a "payload". Each sending operation renews
// "RequestId"; its KeepRequestId partner builds the same text with the ids as
// they are and the token masked, for the log line.
class DuplexRequestParam : public OrvModeRequestParam {
 public:
  DuplexRequestParam();
  ~DuplexRequestParam() override;

 protected:
  // The mode has no UpdateInfo, RequestToRespond, custom-message or
  // heart-beat command: those give the empty text.
  std::string buildCommand(Command command, bool renew_request_id) override;

 private:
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
  // Commands whose header is the common header alone, without a payload;
  // prepares them too.
  std::string buildPlain(const std::string& command, bool renew_request_id);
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

#endif  // REDEZUR_DIALOG_MODE1_DUPLEX_DUPLEX_REQUEST_PARAM_H
