#ifndef REDEZUR_DIALOG_SESSION_ORV_MODE_REQUEST_PARAM_H
#define REDEZUR_DIALOG_SESSION_ORV_MODE_REQUEST_PARAM_H

#include <json/json.h>

#include <string>

#include "dialog/session/mode_log.h"
#include "dialog/session/orv_request_param.h"

namespace redezur {

// What the request parameters of the three protocol modes share. Both
// operations of a command pair go to the mode's one builder, told which of
// the two asks; a command the mode lacks builds the empty text. Unknown keys
// are kept among the custom parameters, and the parameter setters log in the
// mode's own lines.
class OrvModeRequestParam : public IOrvRequestParam {
 public:
  ~OrvModeRequestParam() override;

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
  // Empty unless the mode has the command.
  std::string getUpdateInfoCommand(Json::Value attributes, const std::string& text) override;
  std::string getAvatarStateChangedCommand() override;
  std::string getAvatarStateChangedCommandKeepRequestId() override;
  std::string getRequestToRespondCommand() override;
  std::string getRequestToRespondCommandKeepRequestId() override;
  std::string getCustomMessageCommand() override;
  std::string getHeartBeatCommand() override;

  // A key the base does not know is kept among the custom parameters (with
  // a warning) and gives 0; a null key or value gives -1.
  int setParam(const char* key, const char* value) override;
  // Stored as the base stores them, after a verbose line with the value.
  int setExtendParam(const char* name, const Json::Value& value) override;
  int setExtendRule(const Json::Value& value) override;
  // The empty text for every key (a debug line names it).
  std::string getParam(const char* key) override;

 protected:
  // The commands of the pairs, and the two commands without a partner.
  enum class Command {
    kInitialize,
    kStart,
    kStop,
    kSendHumanSpeech,
    kStopHumanSpeech,
    kCancelHumanSpeech,
    kHumanRequestToSpeak,
    kHumanListeningStarted,
    kHumanListeningEnded,
    kAvatarStateChanged,
    kRequestToRespond,
    kCustomMessage,
    kHeartBeat,
  };

  OrvModeRequestParam(int protocol_mode, const void* log_id, const ModeLog& log);

  // The text of one command. renew_request_id: the first operation of a
  // pair, which renews the mode's request identifier; false for its partner,
  // which keeps the identifiers and serves the log line. The commands without
  // a partner always come with true. Empty when the mode has no such command.
  virtual std::string buildCommand(Command command, bool renew_request_id) = 0;

 private:
  const ModeLog log_;
};

}  // namespace redezur

#endif  // REDEZUR_DIALOG_SESSION_ORV_MODE_REQUEST_PARAM_H
