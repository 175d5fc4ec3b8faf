/*
 * Builds the VoiceChat command texts from parameters stored beforehand. buildCommand picks a
 * builder, which fills a header, in most cases a payload that begins with the dialog id, and
 * returns compact JSON with no line feed added. The builders are const; the one change of state is
 * the task id that a renewing Start draws and the following headers repeat. The message_id is new
 * in each text, so building a command twice never gives the same text.
 */
#include "dialog/mode2_voicechat/duplex_request_param_v2.h"

#include "runtime/log/log_macros.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "DuplexRequestParamV2";
constexpr ModeLog kLog = {kTag, false};

}  // namespace

DuplexRequestParamV2::DuplexRequestParamV2(const void* log_id)
    : OrvModeRequestParam(2, log_id, kLog),
      send_speech_name_("SendSpeech"),
      stop_speech_name_("StopSpeech"),
      request_to_speak_name_("RequestToSpeak"),
      request_to_respond_name_("RequestToRespond"),
      local_responding_started_name_("LocalRespondingStarted"),
      local_responding_ended_name_("LocalRespondingEnded"),
      update_info_name_("UpdateInfo") {
  name_space_ = "VoiceChat";
  format_ = "opus";
  sample_rate_ = 16000;
  start_name_ = "Start";
  stop_name_ = "Stop";
}

DuplexRequestParamV2::~DuplexRequestParamV2() = default;

// Masks the finished text in two passes, the second working on the result of the first. Building
// the command again for the log would not do, as it would draw another message_id.
std::string DuplexRequestParamV2::maskCommandForLog(const std::string& text) const {
  return MaskTokenInText(voicechat::MaskForLog(text));
}

// --- building blocks ---

void DuplexRequestParamV2::fillHeader(Json::Value* header, const std::string& name) const {
  // The dialog id is not among these fields: here it travels in the payload, whereas
  // DuplexRequestGeneratorV2 puts it in the header.
  voicechat::HeaderFields fields;
  fields.name_space = name_space_;
  fields.name = name;
  fields.appkey = app_key_;
  fields.id_member = "message_id";
  // Not stored in a member, so the id of a command can be read only from its text.
  fields.id = GenerateUuidText();
  fields.task_id = task_id_;
  voicechat::FillHeader(fields, header);
}

void DuplexRequestParamV2::addExtendAttribute(Json::Value* payload, const std::string& member,
                                              const std::string& command) const {
  voicechat::AddExtendAttribute(extend_params_, member, command, kTag, payload);
}

void DuplexRequestParamV2::addAllCustomParams(Json::Value* command, const std::string& name) const {
  if (extend_rule_.isNull()) return;
  voicechat::CustomParamsStyle style;
  // The reverse of the choices in DuplexRequestGeneratorV2: values that are not objects are taken
  // too, the prefix is cut from their names and each one is logged.
  style.objects_only = false;
  style.cut_prefix = true;
  style.log_each = true;
  voicechat::AddAllCustomParams(extend_rule_, extend_params_, name, style, kTag, command);
}

// Gives {} while dialog_id_ is empty, otherwise an object with that one member, to which the
// caller adds the rest.
Json::Value DuplexRequestParamV2::dialogPayload() const {
  Json::Value payload(Json::objectValue);
  if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  return payload;
}

// --- commands ---

std::string DuplexRequestParamV2::buildStart() const {
  Json::Value root(Json::objectValue);
  // operator[] creates the member and returns a reference to it, so the header is written straight
  // into root without a copy.
  fillHeader(&root["header"], start_name_);
  Json::Value payload = dialogPayload();
  if (!user_agent_.empty()) payload["user_agent"] = user_agent_;
  if (!device_id_.empty()) payload["device_id"] = device_id_;
  if (!sdk_version_.empty()) payload["sdk_version"] = sdk_version_;
  if (!type_.empty()) payload["type"] = type_;
  if (!mode_.empty()) payload["mode"] = mode_;
  addExtendAttribute(&payload, "dialog_attributes", start_name_);
  addExtendAttribute(&payload, "advanced_attributes", start_name_);
  addExtendAttribute(&payload, "client_info", start_name_);
  root["payload"] = payload;
  addAllCustomParams(&root, start_name_);
  return voicechat::WriteCompact(root);
}

std::string DuplexRequestParamV2::buildStop() const {
  Json::Value root(Json::objectValue);
  fillHeader(&root["header"], stop_name_);
  // Stop has no payload of its own, not even the dialog id; only the extend rule can add to it.
  addAllCustomParams(&root, stop_name_);
  return voicechat::WriteCompact(root);
}

// SendSpeech and StopSpeech differ only in the name, which goes into the header and also selects
// the extend attributes and custom parameters.
std::string DuplexRequestParamV2::buildSpeech(const std::string& name) const {
  Json::Value root(Json::objectValue);
  fillHeader(&root["header"], name);
  Json::Value payload = dialogPayload();
  addExtendAttribute(&payload, "extra_info", name);
  addExtendAttribute(&payload, "context", name);
  root["payload"] = payload;
  addAllCustomParams(&root, name);
  return voicechat::WriteCompact(root);
}

// custom_params is true for RequestToSpeak and false for the two LocalResponding commands, which
// ignore the extend rule.
std::string DuplexRequestParamV2::buildDialogOnly(const std::string& name,
                                                  bool custom_params) const {
  Json::Value root(Json::objectValue);
  fillHeader(&root["header"], name);
  root["payload"] = dialogPayload();
  if (custom_params) addAllCustomParams(&root, name);
  return voicechat::WriteCompact(root);
}

std::string DuplexRequestParamV2::buildUpdateInfo(const Json::Value& attributes) const {
  Json::Value root(Json::objectValue);
  Json::Value& header = root["header"];
  fillHeader(&header, update_info_name_);
  // Sent exactly as received; a null value is written too and not left out.
  header["attributes"] = attributes;
  Json::Value payload = dialogPayload();
  addExtendAttribute(&payload, "extra_info", update_info_name_);
  addExtendAttribute(&payload, "context", update_info_name_);
  root["payload"] = payload;
  // The extend rule is not applied here, so only the two attributes above come from
  // extend_params_.
  return voicechat::WriteCompact(root);
}

std::string DuplexRequestParamV2::buildRequestToRespond() const {
  Json::Value root(Json::objectValue);
  fillHeader(&root["header"], request_to_respond_name_);
  Json::Value payload(Json::objectValue);
  Json::Value parsed;
  // Three sources, and the first that applies wins: a non-empty extra_info_, then parameters that
  // parse as JSON, then type and text alone. With extra_info_ "x" and parameters {"a":1} the
  // parameters are ignored; unparsable parameters lead to the last case.
  if (!extra_info_.empty()) {
    payload["type"] = respond_type_;
    payload["text"] = respond_text_;
    payload["extra_info"] = extra_info_;
    if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  } else if (!request_to_respond_params_.empty() &&
             voicechat::ParseJson(request_to_respond_params_, &parsed)) {
    RZ_LOGW(kTag, "RequestToRespond build params directly: %s", request_to_respond_params_.c_str());
    // Replaces the payload whole. This branch adds no dialog_id, so it is present only if the
    // parameters bring it.
    payload = parsed;
  } else {
    payload["type"] = respond_type_;
    payload["text"] = respond_text_;
    if (!dialog_id_.empty()) payload["dialog_id"] = dialog_id_;
  }
  root["payload"] = payload;
  addAllCustomParams(&root, request_to_respond_name_);
  return voicechat::WriteCompact(root);
}

std::string DuplexRequestParamV2::buildCustomMessage() const {
  Json::Value message;
  // A command that was built has at least a header and a payload, so the empty text returned here
  // can only mean a refused message.
  if (!voicechat::ParseJson(custom_message_, &message)) {
    RZ_LOGE(kTag, "wrong json format");
    return std::string();
  }
  if (!message.isObject()) {
    // A header and a payload cannot be taken from an array or a scalar.
    RZ_LOGE(kTag, "wrong json format: custom message is not an object");
    return std::string();
  }
  // The name stays unset, since this class has none for a message written by the host.
  voicechat::HeaderFields fields;
  fields.name_space = name_space_;
  fields.appkey = app_key_;
  fields.id_member = "message_id";
  fields.id = GenerateUuidText();
  fields.task_id = task_id_;

  Json::Value root(Json::objectValue);
  root["header"] = voicechat::MergeCustomHeader(message, fields);
  static const std::string kPayload = "payload";
  // find returns null for a missing member, whereas operator[] on this non-const message would
  // insert one.
  const Json::Value* own_payload = message.find(kPayload.data(), kPayload.data() + kPayload.size());
  // A copy, so that adding the dialog id leaves message as it was; a missing payload becomes {}.
  // Payload {"a":1} with dialog_id_ "d1" gives {"a":1,"dialog_id":"d1"}, and a dialog_id already
  // there is overwritten.
  Json::Value payload = own_payload != nullptr ? *own_payload : Json::Value(Json::objectValue);
  if (!dialog_id_.empty()) {
    // Setting a named member on an array or a scalar is an error in JsonCpp, so such a payload is
    // sent unchanged.
    if (payload.isObject()) {
      payload["dialog_id"] = dialog_id_;
    } else {
      RZ_LOGW(kTag, "custom message payload is not an object, dialog_id not added");
    }
  }
  root["payload"] = payload;
  return voicechat::WriteCompact(root);
}

// --- the operations ---

std::string DuplexRequestParamV2::buildCommand(Command command, bool renew_request_id) {
  // renew_request_id makes a difference for Start and CancelHumanSpeech only; the other cases
  // build the same way for either value.
  switch (command) {
    case Command::kStart:
      // Only Start draws a new task id; every text has a new message_id.
      if (renew_request_id) {
        const std::string task_id = GenerateUuidText();
        // Must come before buildStart, whose header reads the task id; later commands repeat it
        // until TaskId is set again.
        setParam("TaskId", task_id.c_str());
      }
      return buildStart();
    case Command::kStop: return buildStop();
    case Command::kSendHumanSpeech: return buildSpeech(send_speech_name_);
    case Command::kStopHumanSpeech: return buildSpeech(stop_speech_name_);
    case Command::kCancelHumanSpeech:
      // The protocol has no cancel: stopping the speech is the nearest
      // command, and it has no log form.
      return renew_request_id ? buildSpeech(stop_speech_name_) : std::string();
    case Command::kHumanRequestToSpeak: return buildDialogOnly(request_to_speak_name_, true);
    case Command::kHumanListeningStarted:
      return buildDialogOnly(local_responding_started_name_, false);
    case Command::kHumanListeningEnded: return buildDialogOnly(local_responding_ended_name_, false);
    case Command::kRequestToRespond: return buildRequestToRespond();
    case Command::kCustomMessage: return buildCustomMessage();
    case Command::kInitialize:
    case Command::kAvatarStateChanged:
    case Command::kHeartBeat: break;
  }
  return std::string();
}

// UpdateInfo is not reached through buildCommand, because a Command value cannot carry the
// attributes. The text argument is ignored.
std::string DuplexRequestParamV2::getUpdateInfoCommand(Json::Value attributes,
                                                       const std::string& /*text*/) {
  return buildUpdateInfo(attributes);
}

}  // namespace redezur
