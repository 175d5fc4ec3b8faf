/*
 * Writes the VoiceChat requests as one-line JSON texts. Most getters fill a payload and give it to
 * build, which adds the header, for some commands the custom parameters, and the line end; a few
 * assemble their request themselves and go straight to Finish. All headers draw on
 * nextHeaderFields, which stores a new UUID in request_id_. Building a request therefore changes
 * state: calling a getter twice gives two ids, and requestId() has to be read before the next
 * request is built.
 */
#include "dialog/mode2_voicechat/duplex_request_generator_v2.h"

#include <utility>

#include "dialog/mode2_voicechat/voicechat_command_builder.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "DuplexRequestGeneratorV2";

}  // namespace

DuplexRequestGeneratorV2::DuplexRequestGeneratorV2() { name_space_ = "VoiceChat"; }

DuplexRequestGeneratorV2::~DuplexRequestGeneratorV2() {
  RZ_LOGD(kTag, "\t\tDuplexRequestGeneratorV2 destructor done");
}

// --- building blocks ---

voicechat::HeaderFields DuplexRequestGeneratorV2::nextHeaderFields(const std::string& name) {
  // Kept in the member as well as in the returned fields so that requestId() can report it. Call
  // this once for each request: a further call would leave requestId() with an id that is in no
  // sent text.
  request_id_ = GenerateUuidText();
  voicechat::HeaderFields fields;
  fields.name_space = name_space_;
  fields.name = name;
  // FillHeader is told the member name because it varies: request_id here, message_id in
  // DuplexRequestParamV2.
  fields.id_member = "request_id";
  fields.id = request_id_;
  fields.dialog_id = dialog_id_;
  fields.task_id = task_id_;
  return fields;
}

Json::Value DuplexRequestGeneratorV2::makeHeader(const std::string& name) {
  Json::Value header(Json::objectValue);
  voicechat::FillHeader(nextHeaderFields(name), &header);
  return header;
}

void DuplexRequestGeneratorV2::addExtendAttribute(Json::Value* payload, const std::string& member,
                                                  const std::string& command) const {
  voicechat::AddExtendAttribute(extend_params_, member, command, kTag, payload);
}

void DuplexRequestGeneratorV2::addAllCustomParams(Json::Value* request,
                                                  const std::string& command) const {
  // Without an extend rule there is nothing to select parameters by, so the request stays as it
  // is.
  if (extend_rule_.isNull()) return;
  // Unlike the WebSocket chain: only object values, kept under their full
  // name, and no line per member.
  voicechat::CustomParamsStyle style;
  style.objects_only = true;
  style.cut_prefix = false;
  style.log_each = false;
  voicechat::AddAllCustomParams(extend_rule_, extend_params_, command, style, kTag, request);
}

std::string DuplexRequestGeneratorV2::build(Command command, Json::Value payload,
                                            bool custom_params) {
  // The same name goes into the header and into the custom parameter lookup, which keeps the two
  // in step.
  const std::string& name = commandName(command);
  Json::Value request(Json::objectValue);
  request["header"] = makeHeader(name);
  request["payload"] = std::move(payload);
  // Only Start and Stop ask for custom parameters; they are added once header and payload are in
  // place.
  if (custom_params) addAllCustomParams(&request, name);
  return Finish(request);
}

std::string DuplexRequestGeneratorV2::Finish(const Json::Value& request) {
  // The line feed is added here alone, so a getter must return through Finish or build for its
  // text to be complete.
  return voicechat::WriteCompact(request) + "\n";
}

// --- the requests ---

std::string DuplexRequestGeneratorV2::getStartRequest() {
  const std::string& name = commandName(kStart);
  Json::Value payload(Json::objectValue);
  // The four strings are left out when empty, so the service sees a missing member and not an
  // empty value.
  if (!user_agent_.empty()) payload["user_agent"] = user_agent_;
  if (!device_id_.empty()) payload["device_id"] = device_id_;
  if (!sdk_version_.empty()) payload["sdk_version"] = sdk_version_;
  if (!mode_.empty()) payload["mode"] = mode_;
  addExtendAttribute(&payload, "dialog_attributes", name);
  addExtendAttribute(&payload, "advanced_attributes", name);
  return build(kStart, std::move(payload), true);
}

std::string DuplexRequestGeneratorV2::getStopRequest() {
  return build(kStop, Json::Value(Json::objectValue), true);
}

std::string DuplexRequestGeneratorV2::getSendSpeechRequest() {
  Json::Value payload(Json::objectValue);
  addExtendAttribute(&payload, "extra_info", commandName(kSendSpeech));
  addExtendAttribute(&payload, "context", commandName(kSendSpeech));
  // With false the extend rule is not applied; extend_params_ contributes just the two attributes
  // requested above.
  return build(kSendSpeech, std::move(payload), false);
}

std::string DuplexRequestGeneratorV2::getStopSpeechRequest() {
  Json::Value payload(Json::objectValue);
  addExtendAttribute(&payload, "extra_info", commandName(kStopSpeech));
  addExtendAttribute(&payload, "context", commandName(kStopSpeech));
  return build(kStopSpeech, std::move(payload), false);
}

std::string DuplexRequestGeneratorV2::getRequestToSpeakRequest() {
  return build(kRequestToSpeak, Json::Value(Json::objectValue), false);
}

std::string DuplexRequestGeneratorV2::getRequestToRespondRequest(const std::string& params) {
  Json::Value payload;
  // Parameters that parse become the whole payload, and respond_type_ and respond_text_ are then
  // not used: {"type":"x"} is sent as exactly that. Empty or unparsable text falls back to the two
  // fields.
  if (params.empty() || !voicechat::ParseJson(params, &payload)) {
    // Starts again from an empty object, whatever a failed parse left in payload.
    payload = Json::Value(Json::objectValue);
    payload["type"] = respond_type_;
    payload["text"] = respond_text_;
  }
  return build(kRequestToRespond, std::move(payload), false);
}

std::string DuplexRequestGeneratorV2::getLocalRespondingStartedRequest() {
  return build(kLocalRespondingStarted, Json::Value(Json::objectValue), false);
}

std::string DuplexRequestGeneratorV2::getLocalRespondingEndedRequest() {
  return build(kLocalRespondingEnded, Json::Value(Json::objectValue), false);
}

std::string DuplexRequestGeneratorV2::getAvatarStateChangedRequest() {
  Json::Value payload(Json::objectValue);
  // Unlike the optional members of Start, these three are written whatever their value.
  payload["from_state"] = from_state_;
  payload["seq_id"] = seq_id_;
  payload["to_state"] = to_state_;
  return build(kAvatarStateChanged, std::move(payload), false);
}

std::string DuplexRequestGeneratorV2::getStartedReceivedRequest() {
  Json::Value request(Json::objectValue);
  // build would add a payload, so this header-only request is put together here.
  request["header"] = makeHeader(commandName(kStartedReceived));
  return Finish(request);
}

std::string DuplexRequestGeneratorV2::getUpdateInfoRequest(const Json::Value& info,
                                                           const std::string& key) {
  const std::string& name = commandName(kUpdateInfo);
  Json::Value request(Json::objectValue);
  Json::Value header = makeHeader(name);
  // A header member without a name would be garbage for the service.
  if (!key.empty()) {
    // find takes a begin and an end pointer and returns null for a missing member without adding
    // it to info. The isObject test comes first because JsonCpp does not allow the search on an
    // array or a scalar.
    const Json::Value* member =
        info.isObject() ? info.find(key.data(), key.data() + key.size()) : nullptr;
    // A key that info lacks is still written, as null. With key "k", info {"k":1} gives the header
    // member "k":1, and info {} gives "k":null.
    header[key] = member != nullptr ? *member : Json::Value();
  }
  request["header"] = std::move(header);
  Json::Value payload(Json::objectValue);
  addExtendAttribute(&payload, "extra_info", name);
  addExtendAttribute(&payload, "context", name);
  request["payload"] = std::move(payload);
  return Finish(request);
}

std::string DuplexRequestGeneratorV2::getCustomRequest(const Json::Value& message) {
  Json::Value request(Json::objectValue);
  // The name is passed empty because a message written by the host has no command name in this
  // class; the request id is drawn as usual.
  request["header"] = voicechat::MergeCustomHeader(message, nextHeaderFields(std::string()));
  // sizeof counts the terminating zero, so the search range below ends at 8 - 1 = 7 characters.
  static constexpr char kPayload[] = "payload";
  const Json::Value* payload =
      message.isObject() ? message.find(kPayload, kPayload + sizeof(kPayload) - 1) : nullptr;
  // A message without a payload gives a request without one; no empty object is put in its place.
  if (payload != nullptr) request["payload"] = *payload;
  return Finish(request);
}

// Draws no id, so requestId() keeps the value of the request before.
std::string DuplexRequestGeneratorV2::getHeartBeatRequest() { return std::string(); }

}  // namespace redezur
