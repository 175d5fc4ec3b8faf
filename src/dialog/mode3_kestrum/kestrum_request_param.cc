/*
 * Builds the command texts of a task-protocol session from the stored parameters. The constructor
 * fixes the directive names, buildCommand maps each Command to a kestrum builder or to
 * continueTask, and both feed the builder with a context() made from the current fields. Update
 * info has its own method because it is put together from extend parameters. Reading and logging
 * are narrowed too: getParam answers a fixed list of keys, and large extend values are logged by
 * size.
 */
#include "dialog/mode3_kestrum/kestrum_request_param.h"

#include <cstring>

#include "dialog/session/orv_protocol_mode.h"
#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "KestrumRequestParam";
constexpr ModeLog kLog = {kTag, true};
// Extend values longer than this are logged by their size only.
constexpr size_t kMaxLoggedValue = 1023;

}  // namespace

// The base is constructed first with mode KESTRUM; the body then sets inherited fields such as
// sample_rate_ and start_name_, which a derived class cannot name in its initializer list. The
// directive names are written into the commands as they stand, so changing one changes what the
// service receives.
KestrumRequestParam::KestrumRequestParam(const void* log_id)
    : OrvModeRequestParam(KESTRUM, log_id, kLog) {
  name_space_.clear();
  format_.clear();
  sample_rate_ = 16000;
  start_name_ = "Start";
  stop_name_ = "Stop";
  send_speech_name_ = "SendSpeech";
  stop_speech_name_ = "StopSpeech";
  cancel_speech_name_ = "CancelSpeech";
  request_to_speak_name_ = "RequestToSpeak";
  request_to_respond_name_ = "RequestToRespond";
  local_responding_started_name_ = "LocalRespondingStarted";
  local_responding_ended_name_ = "LocalRespondingEnded";
  update_info_name_ = "UpdateInfo";
  heart_beat_name_ = "HeartBeat";
}

KestrumRequestParam::~KestrumRequestParam() = default;

// Takes the values as they are at the call. The two extend pointers refer to this object's own
// members, so the context is meant for immediate use. rule_style keeps its defaults here, while
// the log fields carry this object's identifier.
kestrum::CommandContext KestrumRequestParam::context() const {
  kestrum::CommandContext ctx;
  ctx.task_id = task_id_;
  ctx.dialog_id = dialog_id_;
  ctx.app_id = app_id_;
  ctx.workspace_id = workspace_id_;
  ctx.start_name = start_name_;
  ctx.extend_params = &extend_params_;
  ctx.extend_rule = &extend_rule_;
  ctx.log.tag = kTag;
  ctx.log.log_id = log_id_;
  ctx.log.generator = false;
  return ctx;
}

std::string KestrumRequestParam::continueTask(const std::string& directive,
                                              bool custom_params) const {
  return kestrum::WriteCompact(kestrum::BuildContinue(context(), directive, custom_params));
}

// --- commands ---

std::string KestrumRequestParam::buildCommand(Command command, bool renew_request_id) {
  // Only kStart looks at renew_request_id. There is no default label, so a compiler can point out
  // a Command that has no case yet.
  switch (command) {
    case Command::kStart: {
      const std::string text = kestrum::WriteCompact(kestrum::BuildStart(context()));
      // True gives the text to send; false gives the shortened copy, which is for the log and must
      // not be sent.
      return renew_request_id ? text : kestrum::ShortenStartForLog(text);
    }
    case Command::kStop: return kestrum::WriteCompact(kestrum::BuildStop(context()));
    case Command::kSendHumanSpeech: return continueTask(send_speech_name_, true);
    case Command::kStopHumanSpeech: return continueTask(stop_speech_name_, true);
    case Command::kCancelHumanSpeech: return continueTask(cancel_speech_name_, true);
    case Command::kHumanRequestToSpeak: return continueTask(request_to_speak_name_, true);
    case Command::kHumanListeningStarted:
      return continueTask(local_responding_started_name_, false);
    case Command::kHumanListeningEnded: return continueTask(local_responding_ended_name_, false);
    case Command::kRequestToRespond:
      return kestrum::WriteCompact(
          kestrum::BuildRequestToRespond(context(), request_to_respond_name_,
                                         request_to_respond_params_, respond_type_, respond_text_));
    case Command::kCustomMessage: {
      Json::Value message;
      Json::Value built;
      // The || keeps the order: the builder sees the message only after it has parsed. Either
      // failure ends in an empty text.
      if (!kestrum::ParseJson(custom_message_, &message) ||
          !kestrum::BuildCustomMessage(context(), message, &built)) {
        RZ_LOGE(kTag, "[%p] wrong json format", log_id_);
        return std::string();
      }
      return kestrum::WriteCompact(built);
    }
    case Command::kHeartBeat: return continueTask(heart_beat_name_, false);
    // These two have no command in this mode and fall through to the empty text.
    case Command::kInitialize:
    case Command::kAvatarStateChanged: break;
  }
  return std::string();
}

std::string KestrumRequestParam::getUpdateInfoCommand(Json::Value /*attributes*/,
                                                      const std::string& /*text*/) {
  const kestrum::CommandContext ctx = context();
  Json::Value command = kestrum::NewCommand(ctx, kestrum::kContinueTask, update_info_name_);
  Json::Value& payload = command["payload"];
  Json::Value parameters(Json::objectValue);
  for (const char* member : {"images", "client_info", "biz_params"}) {
    kestrum::AddExtendAttribute(ctx, member, update_info_name_, &parameters);
  }
  // With none of the three members present, no empty "parameters" object is added. The move is
  // fine because the local is not used again.
  if (!parameters.empty()) payload["parameters"] = std::move(parameters);
  // A whole "parameters" value replaces what was gathered above.
  kestrum::AddExtendAttribute(ctx, "parameters", update_info_name_, &payload);
  return kestrum::WriteCompact(command);
}

// --- parameters ---

int KestrumRequestParam::setExtendParam(const char* name, const Json::Value& value) {
  // Checked before the logging, which prints the name with %s.
  if (name == nullptr) return -1;
  // Serialising a value only to log it can be costly, so it is done only when verbose lines are
  // enabled.
  if (logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
    const std::string text = kestrum::WriteCompact(value);
    // The size is that of the compact text: 1,023 bytes are still logged in full, 1,024 by size
    // only.
    if (text.size() > kMaxLoggedValue) {
      RZ_LOGV(kTag, "[%p] set extend param %s with %zubytes.", log_id_, name, text.size());
    } else {
      RZ_LOGV(kTag, "[%p] set extend param %s : %s.", log_id_, name, text.c_str());
    }
  }
  // Stored by the base itself: this mode's own line replaces the shared one.
  return IOrvRequestParam::setExtendParam(name, value);
}

std::string KestrumRequestParam::getParam(const char* key) {
  if (key == nullptr) return std::string();
  // The keys this mode answers; NameSpace, Name, Platform, LoginType,
  // UserAgent, KeepContext and Participants are not among them.
  static const char* const kKeys[] = {
      "Token",
      "Appkey",
      "appkey",
      "MessageId",
      "ApiKey",
      "AppId",
      "WorkspaceId",
      "DeviceId",
      "DialogId",
      "RespondType",
      "RespondText",
      "ExtraInfo",
      "RequestToRespondParams",
      "CustomMessage",
      "RequestId",
      "SessionId",
      "Mode",
      "Url",
      "Type",
      "DirectHost",
      "Host",
      "VoiceDetectionEnabled",
      "Format",
      "format",
      "SampleRate",
      "sample_rate",
      "Voice",
      "RoleCode",
      "OutboundFormat",
      "OutboundSampleRate",
      "TimeOut",
      "TaskId",
      "InterruptionAction",
      "SdkVersion",
      "PingIntervalMs",
      "HeartBeatIntervalMs",
  };
  for (const char* known : kKeys) {
    // The comparison is exact and case-sensitive, so "Format" and "format" need an entry each, and
    // "appId" gives an empty text. A new key must be listed here as well, or the base is never
    // asked for it.
    if (std::strcmp(key, known) == 0) return IOrvRequestParam::getParam(key);
  }
  return std::string();
}

std::string KestrumRequestParam::maskCommandForLog(const std::string& text) const {
  return kestrum::MaskForLog(text);
}

}  // namespace redezur
