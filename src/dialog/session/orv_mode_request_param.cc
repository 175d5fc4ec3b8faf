/*
 * Routes the command getters, apart from getUpdateInfoCommand, to the one virtual buildCommand
 * that a protocol mode implements. A getter and its KeepRequestId partner pass the same Command
 * value and differ in the flag. The setters log in the mode's format and leave storage to
 * IOrvRequestParam. No lock is taken here; orvModeSession holds the parameters' mutex while it
 * builds a command and its log form.
 */
#include "dialog/session/orv_mode_request_param.h"

#include "redezur/log.h"
#include "runtime/json/json_helpers.h"

namespace redezur {

// The ModeLog is copied, but its tag is a bare pointer, so the tag's characters must outlive this
// object.
OrvModeRequestParam::OrvModeRequestParam(int protocol_mode, const void* log_id, const ModeLog& log)
    : IOrvRequestParam(protocol_mode, log_id), log_(log) {}

OrvModeRequestParam::~OrvModeRequestParam() = default;

// --- the command pairs ---

std::string OrvModeRequestParam::getInitializeCommand() {
  // True renews the request identifier, so this call belongs to the text that is sent. To log that
  // command, call the KeepRequestId partner afterwards: it passes false and shows the identifier
  // just sent, where a second call here would make another one.
  return buildCommand(Command::kInitialize, true);
}

std::string OrvModeRequestParam::getInitializeCommandKeepRequestId() {
  return buildCommand(Command::kInitialize, false);
}

std::string OrvModeRequestParam::getStartCommand() { return buildCommand(Command::kStart, true); }

std::string OrvModeRequestParam::getStartCommandKeepRequestId() {
  return buildCommand(Command::kStart, false);
}

std::string OrvModeRequestParam::getStopCommand() { return buildCommand(Command::kStop, true); }

std::string OrvModeRequestParam::getStopCommandKeepRequestId() {
  return buildCommand(Command::kStop, false);
}

std::string OrvModeRequestParam::getSendHumanSpeechCommand() {
  return buildCommand(Command::kSendHumanSpeech, true);
}

std::string OrvModeRequestParam::getSendHumanSpeechCommandKeepRequestId() {
  return buildCommand(Command::kSendHumanSpeech, false);
}

std::string OrvModeRequestParam::getStopHumanSpeechCommand() {
  return buildCommand(Command::kStopHumanSpeech, true);
}

std::string OrvModeRequestParam::getStopHumanSpeechCommandKeepRequestId() {
  return buildCommand(Command::kStopHumanSpeech, false);
}

std::string OrvModeRequestParam::getCancelHumanSpeechCommand() {
  return buildCommand(Command::kCancelHumanSpeech, true);
}

std::string OrvModeRequestParam::getCancelHumanSpeechCommandKeepRequestId() {
  return buildCommand(Command::kCancelHumanSpeech, false);
}

std::string OrvModeRequestParam::getHumanRequestToSpeakCommand() {
  return buildCommand(Command::kHumanRequestToSpeak, true);
}

std::string OrvModeRequestParam::getHumanRequestToSpeakCommandKeepRequestId() {
  return buildCommand(Command::kHumanRequestToSpeak, false);
}

std::string OrvModeRequestParam::getHumanListeningStartedCommand() {
  return buildCommand(Command::kHumanListeningStarted, true);
}

std::string OrvModeRequestParam::getHumanListeningStartedCommandKeepRequestId() {
  return buildCommand(Command::kHumanListeningStarted, false);
}

std::string OrvModeRequestParam::getHumanListeningEndedCommand() {
  return buildCommand(Command::kHumanListeningEnded, true);
}

std::string OrvModeRequestParam::getHumanListeningEndedCommandKeepRequestId() {
  return buildCommand(Command::kHumanListeningEnded, false);
}

// The arguments are ignored here; a mode that has this command must override the method, since it
// does not pass through buildCommand.
std::string OrvModeRequestParam::getUpdateInfoCommand(Json::Value /*attributes*/,
                                                      const std::string& /*text*/) {
  return std::string();
}

std::string OrvModeRequestParam::getAvatarStateChangedCommand() {
  return buildCommand(Command::kAvatarStateChanged, true);
}

std::string OrvModeRequestParam::getAvatarStateChangedCommandKeepRequestId() {
  return buildCommand(Command::kAvatarStateChanged, false);
}

std::string OrvModeRequestParam::getRequestToRespondCommand() {
  return buildCommand(Command::kRequestToRespond, true);
}

std::string OrvModeRequestParam::getRequestToRespondCommandKeepRequestId() {
  return buildCommand(Command::kRequestToRespond, false);
}

std::string OrvModeRequestParam::getCustomMessageCommand() {
  return buildCommand(Command::kCustomMessage, true);
}

std::string OrvModeRequestParam::getHeartBeatCommand() {
  return buildCommand(Command::kHeartBeat, true);
}

// --- parameters ---

int OrvModeRequestParam::setParam(const char* key, const char* value) {
  // Checked first because key is later printed with %s, which must not receive null.
  if (key == nullptr || value == nullptr) return -1;
  // Any result other than 0 counts as an unknown key, whatever its cause. The pair then goes to
  // the custom parameters and the caller still gets 0, so -1 from this method means a null
  // argument.
  if (IOrvRequestParam::setParam(key, value) == 0) return 0;
  addCustomParam(key, value);
  RZ_MODE_LOG(W, log_, logId(), "%s is invalid, but it will add to custom", key);
  return 0;
}

int OrvModeRequestParam::setExtendParam(const char* name, const Json::Value& value) {
  // Unlike setParam, a null name gives 0 here, and nothing is stored or logged.
  if (name == nullptr) return 0;
  // WriteCompact turns the whole value into text, so that work is done just when verbose lines are
  // enabled.
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_MODE_LOG(V, log_, logId(), "set extend param %s : %s.", name,
                config_json::WriteCompact(value).c_str());
  }
  return IOrvRequestParam::setExtendParam(name, value);
}

int OrvModeRequestParam::setExtendRule(const Json::Value& value) {
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_MODE_LOG(V, log_, logId(), "set extend rule %s.", config_json::WriteCompact(value).c_str());
  }
  return IOrvRequestParam::setExtendRule(value);
}

std::string OrvModeRequestParam::getParam(const char* key) {
  RZ_MODE_LOG(D, log_, logId(), "getParam %s", key != nullptr ? key : "(null)");
  // Keys that setParam accepted also read back as empty, so this cannot be used to check a stored
  // value.
  return std::string();
}

}  // namespace redezur
