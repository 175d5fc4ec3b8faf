/*
 * Builds the JSON command texts of the Conversation protocol from parameters the object already
 * holds. buildCommand stores the command name and, for a text to send, a new request id, then runs
 * the matching builder, which reads both back into the header. That order matters: a builder run
 * without this preparation would carry the name of the previous command. Each builder ends in
 * finish, which adds the custom parameters and writes the text. One flag drives both uses, since
 * keeping the request id also selects the log form.
 */
#include "dialog/mode1_duplex/duplex_request_param.h"

#include "dialog/session/extend_rule_step.h"
#include "dialog/session/orv_protocol_mode.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "DuplexRequestParam";
constexpr ModeLog kLog = {kTag, false};

}  // namespace

DuplexRequestParam::DuplexRequestParam()
    : OrvModeRequestParam(DUPLEX, nullptr, kLog),
      send_human_speech_name_("SendHumanSpeech"),
      stop_human_speech_name_("StopHumanSpeech"),
      cancel_human_speech_name_("CancelHumanSpeech"),
      human_request_to_speak_name_("HumanRequestToSpeak"),
      human_listening_started_name_("HumanListeningStarted"),
      human_listening_ended_name_("HumanListeningEnded"),
      update_info_name_("UpdateInfo"),
      avatar_state_changed_name_("AvatarStateChanged") {
  // With these defaults Initialize carries format "opus" and sample_rate 16000; buildInitialize
  // leaves out an empty format and a rate of zero or below.
  format_ = "opus";
  sample_rate_ = 16000;
  initialize_name_ = "Initialize";
  start_name_ = "Start";
  stop_name_ = "Stop";
  name_space_ = "Conversation";
  interruption_action_.clear();
}

DuplexRequestParam::~DuplexRequestParam() = default;

// --- building blocks ---

void DuplexRequestParam::prepare(const std::string& command, bool new_request_id) {
  // The qualified name calls the IOrvRequestParam version directly, so an override of setParam in
  // a derived class is not run.
  IOrvRequestParam::setParam("Name", command.c_str());
  // Without renewal the id stays as it was, so a log text built right after the sent one shows the
  // same request_id.
  if (new_request_id) IOrvRequestParam::setParam("RequestId", GenerateUuidText().c_str());
}

// Takes name and request_id from the members, so prepare has to run first for the same command.
// for_log changes the token alone; the other four members are identical in both forms.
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
  // Custom parameters go in last, when the root already has its header and any payload of the
  // command.
  addAllCustomParams(root, command);
  // FastWriter writes without indentation and appends the line feed that ends each command.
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
  // login_type, role_code and both formats are left out when empty, while platform, user_agent,
  // type and participants are written whatever their value.
  if (!login_type_.empty()) header["login_type"] = login_type_;
  header["user_agent"] = user_agent_;
  addExtendAttribute(&header, "client_info", initialize_name_);

  payload["type"] = type_;
  payload["participants"] = participants_;
  if (!role_code_.empty()) payload["role_code"] = role_code_;
  if (!format_.empty()) payload["format"] = format_;
  // Zero or below counts as not set: 16000 is sent as a number, 0 leaves the member out.
  if (sample_rate_ > 0) payload["sample_rate"] = sample_rate_;
  if (!outbound_format_.empty()) payload["outbound_format"] = outbound_format_;
  if (outbound_sample_rate_ > 0) payload["outbound_sample_rate"] = outbound_sample_rate_;
  payload["voice_detection_enabled"] = voice_detection_enabled_;
  addExtendAttribute(&payload, "avatar", initialize_name_);

  // root receives copies, so anything added to header or payload after these two lines would not
  // reach the text.
  root["header"] = header;
  root["payload"] = payload;
  return finish(&root, initialize_name_);
}

std::string DuplexRequestParam::buildStart(bool for_log) const {
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  // Created as an object so that a payload nothing was added to is written as {}; a default
  // Json::Value would be written as null.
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

std::string DuplexRequestParam::buildPlain(const std::string& command, bool renew_request_id) {
  // This builder prepares for itself, which is why buildCommand calls it without a prepare of its
  // own.
  prepare(command, renew_request_id);
  // A build that keeps the request id is the one for the log, so the token is masked exactly when
  // no new id is drawn.
  const bool for_log = !renew_request_id;
  Json::Value root(Json::objectValue);
  Json::Value header(Json::objectValue);
  fillCommonHeader(&header, for_log);
  root["header"] = header;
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
  // The payload is sent even without an action, then as an empty object. That is the case after
  // construction, because the constructor clears interruption_action_.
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
  // The three values of the state change are looked up in extend_params_ for this command.
  addExtendAttribute(&payload, "seq_id", avatar_state_changed_name_);
  addExtendAttribute(&payload, "from_state", avatar_state_changed_name_);
  addExtendAttribute(&payload, "to_state", avatar_state_changed_name_);
  root["header"] = header;
  root["payload"] = payload;
  return finish(&root, avatar_state_changed_name_);
}

// For Initialize with true, prepare stores the name "Initialize" and a new UUID, and
// buildInitialize(false) writes the token in full. With false the id stays, and
// buildInitialize(true) puts the token through MaskSecret.
std::string DuplexRequestParam::buildCommand(Command command, bool renew_request_id) {
  const bool for_log = !renew_request_id;
  switch (command) {
    case Command::kInitialize:
      prepare(initialize_name_, renew_request_id);
      return buildInitialize(for_log);
    case Command::kStart: prepare(start_name_, renew_request_id); return buildStart(for_log);
    case Command::kStop: return buildPlain(stop_name_, renew_request_id);
    case Command::kSendHumanSpeech:
      prepare(send_human_speech_name_, renew_request_id);
      return buildSendHumanSpeech(for_log);
    case Command::kStopHumanSpeech: return buildPlain(stop_human_speech_name_, renew_request_id);
    case Command::kCancelHumanSpeech:
      return buildPlain(cancel_human_speech_name_, renew_request_id);
    case Command::kHumanRequestToSpeak:
      prepare(human_request_to_speak_name_, renew_request_id);
      return buildHumanRequestToSpeak(for_log);
    case Command::kHumanListeningStarted:
      return buildPlain(human_listening_started_name_, renew_request_id);
    case Command::kHumanListeningEnded:
      return buildPlain(human_listening_ended_name_, renew_request_id);
    case Command::kAvatarStateChanged:
      // The id is renewed before the name is set, and the log form is the
      // same text (it carries no token).
      if (renew_request_id) IOrvRequestParam::setParam("RequestId", GenerateUuidText().c_str());
      // The id was already handled above; passing renew_request_id on here would draw a second one
      // and replace it.
      prepare(avatar_state_changed_name_, false);
      return buildAvatarStateChanged();
    // Named one by one with no default label, so a compiler that checks enum switches can point
    // out a Command value added later.
    case Command::kRequestToRespond:
    case Command::kCustomMessage:
    case Command::kHeartBeat: break;
  }
  return std::string();
}

}  // namespace redezur
