#include "dialog/mode1_duplex/duplex_request_param.h"

#include "dialog/session/extend_rule_step.h"
#include "dialog/session/orv_protocol_mode.h"
#include "redezur/log.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "DuplexRequestParam";

}  // namespace

DuplexRequestParam::DuplexRequestParam()
    : IOrvRequestParam(DUPLEX, nullptr),
      send_human_speech_name_("SendHumanSpeech"),
      stop_human_speech_name_("StopHumanSpeech"),
      cancel_human_speech_name_("CancelHumanSpeech"),
      human_request_to_speak_name_("HumanRequestToSpeak"),
      human_listening_started_name_("HumanListeningStarted"),
      human_listening_ended_name_("HumanListeningEnded"),
      update_info_name_("UpdateInfo"),
      avatar_state_changed_name_("AvatarStateChanged") {
  format_ = "opus";
  sample_rate_ = 16000;
  initialize_name_ = "Initialize";
  start_name_ = "Start";
  stop_name_ = "Stop";
  name_space_ = "Conversation";
  interruption_action_.clear();
}

DuplexRequestParam::~DuplexRequestParam() = default;

// --- parameters ---

int DuplexRequestParam::setParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return -1;
  if (IOrvRequestParam::setParam(key, value) == 0) return 0;
  addCustomParam(key, value);
  RZ_LOGW(kTag, "%s is invalid, but it will add to custom", key);
  return 0;
}

std::string DuplexRequestParam::getParam(const char* key) {
  RZ_LOGD(kTag, "getParam %s", key != nullptr ? key : "(null)");
  return std::string();
}

int DuplexRequestParam::setExtendParam(const char* name, const Json::Value& value) {
  if (name == nullptr) return 0;
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(kTag, "set extend param %s : %s.", name, config_json::WriteCompact(value).c_str());
  }
  return IOrvRequestParam::setExtendParam(name, value);
}

int DuplexRequestParam::setExtendRule(const Json::Value& value) {
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    RZ_LOGV(kTag, "set extend rule %s.", config_json::WriteCompact(value).c_str());
  }
  return IOrvRequestParam::setExtendRule(value);
}

// --- building blocks ---

void DuplexRequestParam::prepare(const std::string& command, bool new_request_id) {
  IOrvRequestParam::setParam("Name", command.c_str());
  if (new_request_id) IOrvRequestParam::setParam("RequestId", GenerateUuidText().c_str());
}

void DuplexRequestParam::fillCommonHeader(Json::Value* header, bool for_log) const {
  (*header)["token"] = for_log ? MaskSecret(token_) : token_;
  (*header)["session_id"] = session_id_;
  (*header)["request_id"] = request_id_;
  (*header)["namespace"] = name_space_;
  (*header)["name"] = name_;
}

void DuplexRequestParam::addExtendAttribute(Json::Value* target, const std::string& key,
                                            const std::string& command) const {
  extend_rule::AddExtendAttribute(extend_params_, key, command, kTag, target);
}

void DuplexRequestParam::addAllCustomParams(Json::Value* root, const std::string& command) const {
  // Only object values, kept under their full name, and no line per member.
  extend_rule::Style style;
  style.objects_only = true;
  style.cut_prefix = false;
  style.log_each = false;
  extend_rule::LogLine log;
  log.tag = kTag;
  extend_rule::AddAllCustomParams(&extend_rule_, &extend_params_, command, style, log, root);
}

std::string DuplexRequestParam::finish(Json::Value* root, const std::string& command) const {
  addAllCustomParams(root, command);
  Json::FastWriter writer;
  return writer.write(*root);
}

// --- commands ---

std::string DuplexRequestParam::buildInitialize(bool for_log) const {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  Json::Value payload(Json::objectValue);
  fillCommonHeader(&header, for_log);
  header["platform"] = platform_;
  if (!login_type_.empty()) header["login_type"] = login_type_;
  header["user_agent"] = user_agent_;
  addExtendAttribute(&header, "client_info", initialize_name_);

  payload["type"] = type_;
  payload["participants"] = participants_;
  if (!role_code_.empty()) payload["role_code"] = role_code_;
  if (!format_.empty()) payload["format"] = format_;
  if (sample_rate_ > 0) payload["sample_rate"] = sample_rate_;
  if (!outbound_format_.empty()) payload["outbound_format"] = outbound_format_;
  if (outbound_sample_rate_ > 0) payload["outbound_sample_rate"] = outbound_sample_rate_;
  payload["voice_detection_enabled"] = voice_detection_enabled_;
  addExtendAttribute(&payload, "avatar", initialize_name_);

  root["header"] = header;
  root["payload"] = payload;
  return finish(&root, initialize_name_);
}

std::string DuplexRequestParam::buildStart(bool for_log) const {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  Json::Value payload(Json::objectValue);
  fillCommonHeader(&header, for_log);
  header["keep_context"] = keep_context_;

  if (!mode_.empty()) payload["mode"] = mode_;
  if (!sdk_version_.empty()) payload["sdk_version"] = sdk_version_;
  addExtendAttribute(&payload, "agent_chat", start_name_);

  root["header"] = header;
  root["payload"] = payload;
  return finish(&root, start_name_);
}

std::string DuplexRequestParam::buildPlain(const std::string& command, Payload payload,
                                           bool for_log) const {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  fillCommonHeader(&header, for_log);
  root["header"] = header;
  if (payload == Payload::kAlways) root["payload"] = Json::Value(Json::objectValue);
  return finish(&root, command);
}

std::string DuplexRequestParam::buildSendHumanSpeech(bool for_log) const {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  Json::Value payload(Json::objectValue);
  fillCommonHeader(&header, for_log);
  addExtendAttribute(&payload, "agent_chat", send_human_speech_name_);
  root["header"] = header;
  root["payload"] = payload;
  return finish(&root, send_human_speech_name_);
}

std::string DuplexRequestParam::buildHumanRequestToSpeak(bool for_log) const {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  Json::Value payload(Json::objectValue);
  fillCommonHeader(&header, for_log);
  if (!interruption_action_.empty()) payload["action"] = interruption_action_;
  root["header"] = header;
  root["payload"] = payload;
  return finish(&root, human_request_to_speak_name_);
}

std::string DuplexRequestParam::buildAvatarStateChanged() const {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  Json::Value payload(Json::objectValue);
  // No token in this command's header.
  header["session_id"] = session_id_;
  header["request_id"] = request_id_;
  header["namespace"] = name_space_;
  header["name"] = name_;
  addExtendAttribute(&payload, "seq_id", avatar_state_changed_name_);
  addExtendAttribute(&payload, "from_state", avatar_state_changed_name_);
  addExtendAttribute(&payload, "to_state", avatar_state_changed_name_);
  root["header"] = header;
  root["payload"] = payload;
  return finish(&root, avatar_state_changed_name_);
}

std::string DuplexRequestParam::getInitializeCommand() {
  prepare(initialize_name_, true);
  return buildInitialize(false);
}

std::string DuplexRequestParam::getInitializeCommandKeepRequestId() {
  prepare(initialize_name_, false);
  return buildInitialize(true);
}

std::string DuplexRequestParam::getStartCommand() {
  prepare(start_name_, true);
  return buildStart(false);
}

std::string DuplexRequestParam::getStartCommandKeepRequestId() {
  prepare(start_name_, false);
  return buildStart(true);
}

std::string DuplexRequestParam::getStopCommand() {
  prepare(stop_name_, true);
  return buildPlain(stop_name_, Payload::kNone, false);
}

std::string DuplexRequestParam::getStopCommandKeepRequestId() {
  prepare(stop_name_, false);
  return buildPlain(stop_name_, Payload::kNone, true);
}

std::string DuplexRequestParam::getSendHumanSpeechCommand() {
  prepare(send_human_speech_name_, true);
  return buildSendHumanSpeech(false);
}

std::string DuplexRequestParam::getSendHumanSpeechCommandKeepRequestId() {
  prepare(send_human_speech_name_, false);
  return buildSendHumanSpeech(true);
}

std::string DuplexRequestParam::getStopHumanSpeechCommand() {
  prepare(stop_human_speech_name_, true);
  return buildPlain(stop_human_speech_name_, Payload::kNone, false);
}

std::string DuplexRequestParam::getStopHumanSpeechCommandKeepRequestId() {
  prepare(stop_human_speech_name_, false);
  return buildPlain(stop_human_speech_name_, Payload::kNone, true);
}

std::string DuplexRequestParam::getCancelHumanSpeechCommand() {
  prepare(cancel_human_speech_name_, true);
  return buildPlain(cancel_human_speech_name_, Payload::kNone, false);
}

std::string DuplexRequestParam::getCancelHumanSpeechCommandKeepRequestId() {
  prepare(cancel_human_speech_name_, false);
  return buildPlain(cancel_human_speech_name_, Payload::kNone, true);
}

std::string DuplexRequestParam::getHumanRequestToSpeakCommand() {
  prepare(human_request_to_speak_name_, true);
  return buildHumanRequestToSpeak(false);
}

std::string DuplexRequestParam::getHumanRequestToSpeakCommandKeepRequestId() {
  prepare(human_request_to_speak_name_, false);
  return buildHumanRequestToSpeak(true);
}

std::string DuplexRequestParam::getHumanListeningStartedCommand() {
  prepare(human_listening_started_name_, true);
  return buildPlain(human_listening_started_name_, Payload::kNone, false);
}

std::string DuplexRequestParam::getHumanListeningStartedCommandKeepRequestId() {
  prepare(human_listening_started_name_, false);
  return buildPlain(human_listening_started_name_, Payload::kNone, true);
}

std::string DuplexRequestParam::getHumanListeningEndedCommand() {
  prepare(human_listening_ended_name_, true);
  return buildPlain(human_listening_ended_name_, Payload::kNone, false);
}

std::string DuplexRequestParam::getHumanListeningEndedCommandKeepRequestId() {
  prepare(human_listening_ended_name_, false);
  return buildPlain(human_listening_ended_name_, Payload::kNone, true);
}

std::string DuplexRequestParam::getUpdateInfoCommand(Json::Value /*attributes*/,
                                                     const std::string& /*text*/) {
  return std::string();
}

std::string DuplexRequestParam::getAvatarStateChangedCommand() {
  IOrvRequestParam::setParam("RequestId", GenerateUuidText().c_str());
  return getAvatarStateChangedCommandKeepRequestId();
}

std::string DuplexRequestParam::getAvatarStateChangedCommandKeepRequestId() {
  prepare(avatar_state_changed_name_, false);
  return buildAvatarStateChanged();
}

std::string DuplexRequestParam::getRequestToRespondCommand() {
  return getRequestToRespondCommandKeepRequestId();
}

std::string DuplexRequestParam::getRequestToRespondCommandKeepRequestId() { return std::string(); }

std::string DuplexRequestParam::getCustomMessageCommand() { return std::string(); }

std::string DuplexRequestParam::getHeartBeatCommand() { return std::string(); }

}  // namespace redezur
