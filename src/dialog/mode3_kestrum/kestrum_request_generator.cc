/*
 * Turns the values stored by setParam and the extend setters into compact JSON command texts. Each
 * getter takes a fresh context(), passes it to a kestrum builder with its command name where the
 * builder needs one, and serialises the result; the plain continue commands share continueOnly.
 * Avatar state, update info and custom messages add or check members themselves before writing.
 * Nothing is sent here and no getter assigns a member of the generator, so a text depends on the
 * values set before the call, not on which getters ran earlier.
 */
#include "dialog/mode3_kestrum/kestrum_request_generator.h"

#include <cstring>
#include <utility>

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "KestrumRequestGenerator";

// A member of an object without adding it (operator[] would).
const Json::Value* FindMember(const Json::Value& object, const char* name) {
  // JsonCpp's find expects an object or null, so an array, string or number is turned away first
  // and counts as lacking the member.
  if (!object.isObject()) return nullptr;
  return object.find(name, name + std::strlen(name));
}

}  // namespace

KestrumRequestGenerator::KestrumRequestGenerator() = default;

KestrumRequestGenerator::~KestrumRequestGenerator() {
  RZ_LOGD(kTag, "\t\tKestrumRequestGenerator destructor done");
}

int KestrumRequestGenerator::setParam(const char* key, const char* value) {
  static const ParamMember<KestrumRequestGenerator, std::string> kTextKeys[] = {
      {"AppId", &KestrumRequestGenerator::app_id_},
      {"WorkspaceId", &KestrumRequestGenerator::workspace_id_},
  };
  // A null key or value skips the table and goes to the base, whose result is then the return
  // value.
  if (key != nullptr && value != nullptr && StoreByTable(this, key, value, kTextKeys)) return 0;
  return OrvRequestGenerator::setParam(key, value);
}

kestrum::CommandContext KestrumRequestGenerator::context() const {
  kestrum::CommandContext ctx;
  ctx.task_id = task_id_;
  ctx.dialog_id = dialog_id_;
  ctx.app_id = app_id_;
  ctx.workspace_id = workspace_id_;
  ctx.start_name = commandName(kStart);
  // Borrowed, not copied: the context must not outlive this object, which is why it is built anew
  // for each request.
  ctx.extend_params = &extend_params_;
  ctx.extend_rule = &extend_rule_;
  // Unlike the WebSocket chain: only object values, kept under their full
  // name, and no line per member.
  ctx.rule_style.objects_only = true;
  ctx.rule_style.cut_prefix = false;
  ctx.rule_style.log_each = false;
  ctx.log.tag = kTag;
  ctx.log.log_id = nullptr;
  ctx.log.generator = true;
  return ctx;
}

// The speech commands and the request to speak pass custom_params as true; the responding,
// received and heartbeat ones pass false.
std::string KestrumRequestGenerator::continueOnly(Command command, bool custom_params) const {
  return kestrum::WriteCompact(
      kestrum::BuildContinue(context(), commandName(command), custom_params));
}

std::string KestrumRequestGenerator::getStartRequest() {
  return kestrum::WriteCompact(kestrum::BuildStart(context()));
}

std::string KestrumRequestGenerator::getStopRequest() {
  return kestrum::WriteCompact(kestrum::BuildStop(context()));
}

std::string KestrumRequestGenerator::getSendSpeechRequest() {
  return continueOnly(kSendSpeech, true);
}

std::string KestrumRequestGenerator::getStopSpeechRequest() {
  return continueOnly(kStopSpeech, true);
}

std::string KestrumRequestGenerator::getRequestToSpeakRequest() {
  return continueOnly(kRequestToSpeak, true);
}

std::string KestrumRequestGenerator::getRequestToRespondRequest(const std::string& params) {
  return kestrum::WriteCompact(kestrum::BuildRequestToRespond(
      context(), commandName(kRequestToRespond), params, respond_type_, respond_text_));
}

std::string KestrumRequestGenerator::getLocalRespondingStartedRequest() {
  return continueOnly(kLocalRespondingStarted, false);
}

std::string KestrumRequestGenerator::getLocalRespondingEndedRequest() {
  return continueOnly(kLocalRespondingEnded, false);
}

std::string KestrumRequestGenerator::getAvatarStateChangedRequest() {
  Json::Value request = kestrum::BuildContinue(context(), commandName(kAvatarStateChanged), false);
  // A reference into request, so the three fields land in the command itself and it must be used
  // before request goes away.
  Json::Value& payload = request["payload"];
  payload["from_state"] = from_state_;
  payload["seq_id"] = seq_id_;
  payload["to_state"] = to_state_;
  return kestrum::WriteCompact(request);
}

std::string KestrumRequestGenerator::getStartedReceivedRequest() {
  return continueOnly(kStartedReceived, false);
}

std::string KestrumRequestGenerator::getUpdateInfoRequest(const Json::Value& info,
                                                          const std::string& key) {
  const kestrum::CommandContext ctx = context();
  const std::string& directive = commandName(kUpdateInfo);
  Json::Value request = kestrum::NewCommand(ctx, kestrum::kContinueTask, directive);
  // With key "k", an info of {"k":7} puts 7 under header.k, while {"a":1} or an array puts null
  // there. An empty key or a null info leaves the header as built.
  if (!key.empty() && !info.isNull()) {
    const Json::Value* member = FindMember(info, key.c_str());
    request["header"][key] = member != nullptr ? *member : Json::Value();
  }
  Json::Value& payload = request["payload"];
  kestrum::AddExtendAttribute(ctx, "parameters", directive, &payload);

  // The extend parameter "parameters" is the base the three members merge
  // into; one that is not an object cannot take members and is replaced
  // when any of them is found.
  const Json::Value* base = FindMember(payload, "parameters");
  // A copy, so the merge below does not touch payload until it is known that there is something to
  // write.
  Json::Value target =
      (base != nullptr && base->isObject()) ? *base : Json::Value(Json::objectValue);
  bool found = false;
  for (const char* member : {"images", "client_info", "biz_params"}) {
    // The call stands left of ||, so it runs for all three members; the other way round, the first
    // hit would skip the rest.
    found = kestrum::AddExtendAttribute(ctx, member, directive, &target) || found;
  }
  if (found) payload["parameters"] = std::move(target);
  return kestrum::WriteCompact(request);
}

std::string KestrumRequestGenerator::getCustomRequest(const Json::Value& message) {
  Json::Value sound(Json::objectValue);
  if (message.isObject()) {
    sound = message;
  } else {
    RZ_LOGW(kTag, "custom message is not an object, sent with its header and payload only");
  }
  for (const char* part : {"header", "payload"}) {
    // A missing part gives null here and is left to the builder. {"header":5,"payload":{"a":1}}
    // becomes {"header":{},"payload":{"a":1}}.
    const Json::Value* value = FindMember(sound, part);
    if (value != nullptr && !value->isObject()) {
      RZ_LOGW(kTag, "custom message %s is not an object, replaced by an empty one", part);
      sound[part] = Json::Value(Json::objectValue);
    }
  }
  Json::Value request;
  kestrum::BuildCustomMessage(context(), sound, &request);
  return kestrum::WriteCompact(request);
}

std::string KestrumRequestGenerator::getHeartBeatRequest() {
  return continueOnly(kHeartBeat, false);
}

}  // namespace redezur
