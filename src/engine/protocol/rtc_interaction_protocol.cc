/*
 * Turns commands into request text for the dialog service and passes that text on as events
 * instead of sending it over a connection of its own. Start fills a request generator from the
 * configuration, later commands draw their requests from it, and Stop drops it. Messages from the
 * service come in through UpdateResponseData, which learns ids and session state from them before
 * giving them to the sink. Commands use the generator under protocol_mutex_; Start, Stop, Release
 * and UpdateResponseData call the sink after unlocking, while the other commands reach the policy
 * with the lock held.
 */
#include "engine/protocol/rtc_interaction_protocol.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/protocol/protocol_codes.h"
#include "redezur/conv_event.h"
#include "redezur/conv_types.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "RtcIntPro";
// Members of a mode-3 Start request's payload.input shortened in its log line.
const char* const kStartLogFilter[] = {"apikey", "app_id", "workspace_id"};
// Four characters remain of each listed value: "abcdefgh" is logged as "abcd", and a value of four
// or fewer is logged whole.
constexpr size_t kFilteredLength = 4;

bool ParseJson(const std::string& text, Json::Value* out) {
  return config_json::ParseDocument(text, out, true);
}

std::string Compact(const Json::Value& value) { return config_json::WriteCompact(value); }

// Three integers from strings (atoi) or 32-bit JSON integers.
bool ReadAvatarValues(const Json::Value& object, int* seq, int* from, int* to) {
  const Json::Value& s = object["seq_id"];
  const Json::Value& f = object["from_state"];
  const Json::Value& t = object["to_state"];
  if (s.isString() && f.isString() && t.isString()) {
    *seq = std::atoi(s.asCString());
    *from = std::atoi(f.asCString());
    *to = std::atoi(t.asCString());
    return true;
  }
  if (s.isInt() && f.isInt() && t.isInt()) {
    *seq = s.asInt();
    *from = f.asInt();
    *to = t.asInt();
    return true;
  }
  return false;
}

// One member is enough, although ParseAvatarStateChanged needs three: once a generator exists,
// {"seq_id":3} counts as an avatar message in UpdateResponseData and is then refused there instead
// of being passed on.
bool HasAvatarMember(const Json::Value& object) {
  return object.isMember("from_state") || object.isMember("seq_id") || object.isMember("to_state");
}

// A member as text when it is a string; the JSON library refuses member
// access on other kinds, so those read as empty.
std::string StringMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return std::string();
  const Json::Value& member = object[name];
  return member.isString() ? member.asString() : std::string();
}

}  // namespace

RtcInteractionProtocol::~RtcInteractionProtocol() {
  RZ_LOGI(kTag, "RtcInteractionProtocol destructor");
  engine_ = nullptr;
  generator_.reset();
  RZ_LOGI(kTag, "RtcInteractionProtocol destructor done");
}

void RtcInteractionProtocol::Init(const ProtocolEventCallback& sink, const OrvConfig& config,
                                  ConvEngine* engine) {
  engine_ = engine;
  event_callback_ = sink;
  config_ = config;
  session_state_ = kAcSessionStateInitialized;
}

// Takes no lock itself, so methods already holding protocol_mutex_ can call it. The local
// shared_ptr keeps the policy alive while its state is read, even if the engine replaces it.
bool RtcInteractionProtocol::Connected() const {
  if (engine_ == nullptr) return false;
  std::shared_ptr<ConvProcessPolicy> policy = engine_->policy;
  return policy != nullptr && policy->connection_state.load() != 0;
}

// Opens nothing: it stores the configuration and reports 0. The mode is applied in Start.
int RtcInteractionProtocol::Connect(const OrvConfig& config, int conv_mode) {
  (void)conv_mode;
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  config_ = config;
  last_result_ = 0;
  return 0;
}

// The event lives on this stack frame, so the sink must be done with it, or have taken its
// contents, before returning. Callers release protocol_mutex_ first, which lets the sink call back
// into this object.
void RtcInteractionProtocol::HandThroughCallback(const std::string& text) {
  if (event_callback_.fn == nullptr) return;
  ConvEvent event(text);
  event_callback_.fn(&event, event_callback_.user);
}

// The copy is made with the engine's current task and dialog ids. Commands call this while holding
// protocol_mutex_, which is not recursive, so code run by CallbackEventToUser must not call a
// locking method of this object on the same thread. With no engine or policy the event is dropped
// without an error.
void RtcInteractionProtocol::HandToPolicy(const ConvEvent& event) {
  if (engine_ == nullptr) return;
  std::shared_ptr<ConvProcessPolicy> policy = engine_->policy;
  if (policy == nullptr) return;
  ConvEvent copy(event, engine_->config.orv_config.GetTaskId(), engine_->config.GetDialogId());
  policy->CallbackEventToUser(&copy, policy->session_state.load());
}

void RtcInteractionProtocol::HandToPolicyText(const std::string& text, bool custom) {
  RZ_LOGI(kTag, "Request:%s will been send.", TextForLog(text).c_str());
  ConvEvent event(text);
  if (custom) event.SetMsgType(ConvEvent::kOtherMessage);
  HandToPolicy(event);
}

// Builds the Start request under the lock and hands it out after unlocking. session_state_ does
// not change here; it becomes kAcSessionStateStart when UpdateResponseData sees the service's
// Started.
int RtcInteractionProtocol::Start(const OrvConfig& config, int conv_mode) {
  std::string start_text;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    config_ = config;
    // A generator left from an earlier Start is reused; after Stop a new one is made for the
    // configured protocol version.
    if (generator_ == nullptr) {
      generator_ = client_.createRequestGenerator(config_.GetWsProtocolVersion());
    }
    OrvRequestGenerator* g = generator_.get();
    auto set_if = [g](const char* key, const std::string& value) {
      if (!value.empty()) g->setParam(key, value.c_str());
    };
    set_if("DeviceId", config_.GetDeviceId());
    if (!config_.GetDialogId().empty()) {
      RZ_LOGI(kTag, "set dialog_id %s by user.", config_.GetDialogId().c_str());
      g->setParam("DialogId", config_.GetDialogId().c_str());
    }
    set_if("ApiKey", config_.GetApiKey());
    set_if("AppId", config_.GetAppId());
    set_if("WorkspaceId", config_.GetWorkspaceId());
    set_if("UserAgent", config_.GetUserAgent());
    g->setParam("SdkVersion", VersionUtils::GetVersion().c_str());
    switch (conv_mode) {
      // Both tap modes share one name, as do the two duplex modes; a mode not listed leaves Mode
      // unset here.
      case kModeTapToTalk:
      case kModeTapToTalkOnce: g->setParam("Mode", "tap2talk"); break;
      case kModeMixDuplex:
      case kModeMixKwsDuplex: g->setParam("Mode", "duplex"); break;
      case kModePushToTalk: g->setParam("Mode", "push2talk"); break;
      default: break;
    }
    const Json::Value rule = config_.GetRule();
    if (!rule.isNull()) {
      RZ_LOGD(kTag, "\torv set extend params rule: %s", Compact(rule).c_str());
      g->setExtendRule(rule);
    }
    for (const std::string& name : config_.GetExtendParamsNames()) {
      RZ_LOGD(kTag, "\torv get extend params name: %s ", name.c_str());
      for (const std::string& key : config_.GetExtendParamsKeys(name)) {
        const Json::Value value = config_.GetExtendParams(key);
        // Objects and strings are forwarded; numbers, booleans, arrays and null end at the
        // continue and do not reach setExtendParam.
        if (value.isObject()) {
          RZ_LOGD(kTag, "\torv set extend params %s : %s", key.c_str(), Compact(value).c_str());
        } else if (value.isString()) {
          RZ_LOGD(kTag, "\torv set extend params %s : %s", key.c_str(), value.asCString());
        } else {
          continue;
        }
        g->setExtendParam(key.c_str(), value);
      }
    }
    const int rtc = config_.GetRtcProtocolVersion();
    // For other versions start_text stays empty, so no event is handed over although Start still
    // returns 0.
    if (rtc == 1 || rtc == 3) {
      start_text = g->getStartRequest();
      std::string logged = start_text;
      Json::Value copy;
      if (config_.GetWsProtocolVersion() == KESTRUM && ParseJson(start_text, &copy) &&
          copy.isObject() && copy["payload"].isObject() && copy["payload"]["input"].isObject()) {
        Json::Value& input = copy["payload"]["input"];
        for (const char* name : kStartLogFilter) {
          if (input.isMember(name) && input[name].isString()) {
            input[name] = input[name].asString().substr(0, kFilteredLength);
          }
        }
        logged = Compact(copy);
      }
      RZ_LOGI(kTag, "Request:%s will been send.", logged.c_str());
    } else {
      RZ_LOGI(kTag, "rtc_protocol is %d, skip (Start)", rtc);
    }
    last_result_ = 0;
  }
  if (!start_text.empty()) HandThroughCallback(start_text);
  return 0;
}

// Needs a connected policy and a generator from Start. Dropping the generator makes later speech
// commands answer kIntProNotConnected until Start runs again, and keeps Release from building a
// second stop request.
int RtcInteractionProtocol::Stop() {
  std::string stop_text;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    if (engine_ == nullptr || generator_ == nullptr || !Connected()) return kIntProNotConnected;
    stop_text = generator_->getStopRequest();
    RZ_LOGI(kTag, "Request:%s will been send.", TextForLog(stop_text).c_str());
    generator_.reset();
    last_result_ = 0;
  }
  if (event_callback_.fn != nullptr) {
    HandThroughCallback(stop_text);
    session_state_ = kAcSessionStateStop;
    RZ_LOGI(kTag, "session_state kAcSessionStateStop");
  }
  return 0;
}

// A stop request goes out only from the started or stopped state, with a generator and a
// connection still there, as when a session is released without Stop. Whatever happened before,
// the state ends as kAcSessionStateReleased.
void RtcInteractionProtocol::Release(bool force) {
  (void)force;
  std::string stop_text;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    const int state = session_state_.load();
    RZ_LOGV(kTag, "OrvAudioConv release with session state:%d", state);
    if (state == kAcSessionStateStart || state == kAcSessionStateStop) {
      if (engine_ != nullptr && generator_ != nullptr && Connected()) {
        stop_text = generator_->getStopRequest();
        RZ_LOGI(kTag, "Request:%s will been send.", TextForLog(stop_text).c_str());
      }
    } else {
      RZ_LOGW(kTag, "invalid orv session state(%d)", state);
    }
  }
  if (!stop_text.empty()) HandThroughCallback(stop_text);
  session_state_ = kAcSessionStateReleased;
}

// Accepts audio without reading or forwarding it; this class passes on text requests.
int RtcInteractionProtocol::SendAudioData(const void* data, int bytes) {
  (void)data;
  (void)bytes;
  return 0;
}

// Callers must hold protocol_mutex_ and have passed the Connected and generator checks, as both
// pointers are used unchecked. Except on KESTRUM, the engine's task id is refreshed first; the
// generator then gets the engine's id, so the request and HandToPolicy agree on it.
void RtcInteractionProtocol::RefreshTaskIdForRequest() {
  if (config_.GetRtcProtocolVersion() != KESTRUM) engine_->config.orv_config.RefreshTaskId();
  generator_->setParam("TaskId", engine_->config.orv_config.GetTaskId().c_str());
}

// One body for the requests without arguments: check, build the text for the kind, hand it to the
// policy under the lock. last_result_ is written as 0 by Connect, Start and Stop, so a command
// that passes the checks reports 0.
int RtcInteractionProtocol::SendPlain(Plain kind) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  if (!Connected() || generator_ == nullptr) return kIntProNotConnected;
  std::string text;
  const char* finish = "";
  switch (kind) {
    case Plain::kSendSpeech:
      RefreshTaskIdForRequest();
      text = generator_->getSendSpeechRequest();
      finish = "RTC interaction protocol send human speech finish";
      break;
    case Plain::kStopSpeech:
      text = generator_->getStopSpeechRequest();
      finish = "RTC interaction protocol stop human speech finish";
      break;
    case Plain::kRequestToSpeak:
      text = generator_->getRequestToSpeakRequest();
      finish = "RTC interaction protocol send human request to speak finish";
      break;
    case Plain::kListeningStarted:
      text = generator_->getLocalRespondingStartedRequest();
      finish = "RTC interaction protocol send human listening started finish";
      break;
    case Plain::kListeningEnded:
      text = generator_->getLocalRespondingEndedRequest();
      finish = "RTC interaction protocol send human listening ended finish";
      break;
  }
  HandToPolicyText(text, false);
  RZ_LOGD(kTag, "%s", finish);
  return last_result_;
}

int RtcInteractionProtocol::SendHumanSpeech() { return SendPlain(Plain::kSendSpeech); }
int RtcInteractionProtocol::StopHumanSpeech() { return SendPlain(Plain::kStopSpeech); }
int RtcInteractionProtocol::SendHumanRequestToSpeak(std::string action) {
  (void)action;
  return SendPlain(Plain::kRequestToSpeak);
}
int RtcInteractionProtocol::SendHumanListeningStarted() {
  return SendPlain(Plain::kListeningStarted);
}
int RtcInteractionProtocol::SendHumanListeningEnded() { return SendPlain(Plain::kListeningEnded); }

// Makes no request and checks neither connection nor generator; resetting the local turn is the
// policy's part.
int RtcInteractionProtocol::CancelHumanSpeech() {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  RZ_LOGD(kTag, "RTC interaction protocol cancel human speech finish");
  return last_result_;
}

int RtcInteractionProtocol::RequestToRespond(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  Json::Value root;
  if (!ParseJson(json, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "wrong json format");
    return kIntProInvalidJson;
  }
  if (generator_ != nullptr) {
    const std::string type = StringMember(root, "type");
    if (!type.empty()) generator_->setParam("RespondType", type.c_str());
    const std::string text = StringMember(root, "text");
    if (!text.empty()) generator_->setParam("RespondText", text.c_str());
  }
  if (!Connected() || generator_ == nullptr) return kIntProNotConnected;
  // Has to follow the check above, since it uses engine_ and generator_ without testing them.
  RefreshTaskIdForRequest();
  HandToPolicyText(generator_->getRequestToRespondRequest(json), false);
  RZ_LOGD(kTag, "RTC interaction protocol request to respond finish");
  return last_result_;
}

// Accepts two shapes: flat, as {"seq_id":7,"from_state":0,"to_state":1}, or the same three in
// payload under a header named AvatarStateChanged. Null means that nothing could be built,
// whatever the cause. The caller holds protocol_mutex_.
std::unique_ptr<ConvEvent> RtcInteractionProtocol::ParseAvatarStateChanged(
    const std::string& text) {
  Json::Value root;
  if (!ParseJson(text, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "wrong json format");
    return nullptr;
  }
  int seq = 0;
  int from = 0;
  int to = 0;
  const bool flat =
      !root["from_state"].isNull() && !root["seq_id"].isNull() && !root["to_state"].isNull();
  if (flat) {
    if (!ReadAvatarValues(root, &seq, &from, &to)) return nullptr;
  } else {
    const Json::Value& header = root["header"];
    const Json::Value& payload = root["payload"];
    if (!header.isObject() || StringMember(header, "name") != "AvatarStateChanged" ||
        !payload.isObject() || !ReadAvatarValues(payload, &seq, &from, &to)) {
      return nullptr;
    }
  }
  // Without a generator nothing can build the request.
  if (generator_ == nullptr) return nullptr;
  // Writing the integers back as text gives string and number input the same form: "7" and 7 both
  // become "7", and "7a" does too, because atoi stops at the first non-digit.
  generator_->setParam("FromState", std::to_string(from).c_str());
  generator_->setParam("SeqId", std::to_string(seq).c_str());
  generator_->setParam("ToState", std::to_string(to).c_str());
  const std::string request = generator_->getAvatarStateChangedRequest();
  RZ_LOGI(kTag, "Request:%s will been send.", request.c_str());
  return std::make_unique<ConvEvent>(request);
}

int RtcInteractionProtocol::SendAvatarStateChanged(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  std::unique_ptr<ConvEvent> event = ParseAvatarStateChanged(json);
  if (event == nullptr) {
    RZ_LOGE(kTag, "cannot parse and generate request of avatar.");
    return kIntProInvalidJson;
  }
  HandToPolicy(*event);
  RZ_LOGD(kTag, "RTC interaction protocol send avatar state changed finish");
  return last_result_;
}

// Takes one message from the service. Under the lock it finds the message name, updates ids and
// session state and prepares any reply; after unlocking it hands over the event and then the
// reply. Text that is not a JSON object skips the analysis and is still handed to the sink as it
// came.
int RtcInteractionProtocol::UpdateResponseData(std::string text) {
  std::string name;
  std::unique_ptr<ConvEvent> event;
  std::string started_received;
  int rtc = 0;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    rtc = config_.GetRtcProtocolVersion();
    Json::Value root;
    if (ParseJson(text, &root) && root.isObject()) {
      const Json::Value& header = root["header"];
      const Json::Value& payload = root["payload"];
      // On KESTRUM the name sits in payload.output.event, and a failed task is recognised by
      // header.event; on the other versions it is header.name.
      if (rtc == KESTRUM) {
        if (!payload.isNull() && !header.isNull()) {
          if (StringMember(header, "event") == "task-failed") {
            name = "TaskFailed";
          } else if (payload.isObject() && payload["output"].isObject() &&
                     !payload["output"]["event"].isNull()) {
            name = StringMember(payload["output"], "event");
            RZ_LOGV(kTag, "Receive name %s", name.c_str());
          }
        }
      } else if (!header.isNull()) {
        name = StringMember(header, "name");
        if (!name.empty()) RZ_LOGV(kTag, "Receive name %s", name.c_str());
        const std::string task_id = StringMember(header, "task_id");
        if (!task_id.empty()) {
          RZ_LOGI(kTag, "Set task_id :%s", task_id.c_str());
          if (generator_ != nullptr) generator_->setParam("TaskId", task_id.c_str());
          if (engine_ != nullptr) {
            // Taken inside protocol_mutex_; code that needs both locks must take them in this
            // order, or two threads can deadlock.
            std::lock_guard<std::mutex> lock(engine_->orv_config_mutex);
            engine_->config.orv_config.SetTaskId(task_id);
          }
        }
      }
      // This, not the return of Start, marks the session as started, and Release relies on it when
      // deciding about a stop request.
      if (name == "Started") {
        session_state_ = kAcSessionStateStart;
        RZ_LOGI(kTag, "session_state kAcSessionStateStart");
        std::string dialog_id;
        if (rtc == KESTRUM) {
          if (payload.isObject()) dialog_id = StringMember(payload["output"], "dialog_id");
          RZ_LOGD(kTag, "Receive dialog_id %s", dialog_id.c_str());
        } else {
          dialog_id = StringMember(header, "dialog_id");
          if (dialog_id.empty()) dialog_id = StringMember(header, "dialogId");
        }
        if (!dialog_id.empty()) {
          RZ_LOGI(kTag, "Set dialog_id :%s", dialog_id.c_str());
          if (generator_ != nullptr) generator_->setParam("DialogId", dialog_id.c_str());
        }
      }
      if (name == "Stopped") {
        session_state_ = kAcSessionStateStop;
        RZ_LOGI(kTag, "session_state kAcSessionStateStop");
      }
      // Without a generator (before the first Start, after Stop) no request
      // can be built: the message itself is handed over.
      if (generator_ != nullptr && (HasAvatarMember(root) || name == "AvatarStateChanged")) {
        // The sink gets the rebuilt request in place of the received text. If building fails, the
        // method returns here and the sink gets nothing.
        event = ParseAvatarStateChanged(text);
        if (event == nullptr) {
          RZ_LOGE(kTag, "cannot parse and push response.");
          return kIntProInvalidJson;
        }
      }
    }
    // On these two versions Started is acknowledged. The text is built now because the generator
    // needs the lock, and goes out at the end, after the sink has seen Started.
    if ((rtc == DUPLEX_V2 || rtc == KESTRUM) && name == "Started") {
      if (generator_ != nullptr) started_received = generator_->getStartedReceivedRequest();
    } else if (rtc != DUPLEX_V2 && rtc != KESTRUM) {
      RZ_LOGI(kTag, "rtc_protocol is %d, skip (%s)", rtc, name.c_str());
    }
  }
  if (event == nullptr) event = std::make_unique<ConvEvent>(text);
  if (event_callback_.fn != nullptr) {
    event_callback_.fn(event.get(), event_callback_.user);
  } else {
    RZ_LOGE(kTag, "Interaction Protocol callback is nullptr!!!");
  }
  if (!started_received.empty()) {
    RZ_LOGI(kTag, "Request:%s will been send.", started_received.c_str());
    HandThroughCallback(started_received);
  }
  return 0;
}

// The generator gets what config_ returns after storing, not the argument, so both hold the same
// value; a null answer is not forwarded. The caller holds protocol_mutex_.
void RtcInteractionProtocol::StoreExtendObject(const std::string& name, const Json::Value& value) {
  RZ_LOGD(kTag, "set extend params(%s: %s)", name.c_str(), Compact(value).c_str());
  config_.SetExtendParams(name, value);
  const Json::Value stored = config_.GetExtendParams(name);
  if (!stored.isNull() && generator_ != nullptr) generator_->setExtendParam(name.c_str(), stored);
}

// Only names already known to config_ are looked up. With "a" known, {"a":{},"b":{}} stores a and
// ignores b, and a member that is not an object is skipped; the result is 0 in each case.
int RtcInteractionProtocol::SetExtendParams(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  Json::Value root;
  if (!ParseJson(json, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "wrong json format");
    return kIntProInvalidJson;
  }
  for (const std::string& name : config_.GetExtendParamsNames()) {
    const Json::Value& member = root[name];
    if (member.isObject()) StoreExtendObject(name, member);
  }
  return 0;
}

int RtcInteractionProtocol::SetCustomParams(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  Json::Value root;
  if (!ParseJson(json, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "wrong json format");
    return kIntProInvalidJson;
  }
  const Json::Value& rule = root["orv_rule"];
  if (rule.isObject()) {
    config_.SetRule(rule);
    if (generator_ != nullptr) generator_->setExtendRule(rule);
  }
  const Json::Value& params = root["orv_params"];
  if (params.isObject()) {
    // Names are registered before the loop below reads the list, so members new to config_ are
    // stored as well; SetExtendParams would ignore them.
    for (const std::string& name : params.getMemberNames()) config_.AddExtendParamsName(name);
    for (const std::string& name : config_.GetExtendParamsNames()) {
      const Json::Value& member = params[name];
      if (member.isObject()) StoreExtendObject(name, member);
    }
  }
  return 0;
}

int RtcInteractionProtocol::SetParam(std::string key, std::string value) {
  if (key.empty() || value.empty()) return kIntProEmptyKeyValue;
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  if (generator_ == nullptr) return kIntProNotConnected;
  return generator_->setParam(key.c_str(), value.c_str());
}

// Stores the known members first and then decides whether a request goes out. The members stay
// stored even when the call ends with invalid attributes or without a request.
int RtcInteractionProtocol::UpdateInfo(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  if (!Connected() || generator_ == nullptr) return kIntProNotConnected;
  Json::Value root;
  if (!ParseJson(json, &root) || !root.isObject()) {
    RZ_LOGE(kTag, "wrong json format : %s", TextForLog(json).c_str());
    return kIntProInvalidJson;
  }
  RZ_LOGV(kTag, "Ready to UpdateInfo with json: %s", json.c_str());
  for (const std::string& name : config_.GetExtendParamsNames()) {
    RZ_LOGV(kTag, "UpdateInfo ready to find keyname %s", name.c_str());
    const Json::Value& member = root[name];
    // Unlike SetExtendParams, this accepts each kind but null, so strings and numbers are stored
    // too.
    if (member.isNull()) continue;
    RZ_LOGD(kTag, "-> set extend params (%s: %s)", name.c_str(), Compact(member).c_str());
    config_.SetExtendParams(name, member);
    generator_->setExtendParam(name.c_str(), config_.GetExtendParams(name));
  }
  std::string request;
  // KESTRUM builds a request each time; the other versions need an attributes object, and without
  // that member the call returns last_result_ and sends nothing.
  if (config_.GetRtcProtocolVersion() == KESTRUM) {
    request = generator_->getUpdateInfoRequest(Json::Value(), std::string());
  } else if (root.isMember("attributes")) {
    if (!root["attributes"].isObject()) {
      RZ_LOGE(kTag, "Update invalid attributes.");
      return kIntProInvalidJson;
    }
    request = generator_->getUpdateInfoRequest(root, "attributes");
  } else {
    return last_result_;
  }
  RZ_LOGI(kTag, "UpdateInfo request: %s will been send.", request.c_str());
  ConvEvent event(request);
  HandToPolicy(event);
  return last_result_;
}

int RtcInteractionProtocol::SendCustomMessage(std::string json) {
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  if (!Connected() || generator_ == nullptr) return kIntProNotConnected;
  Json::Value root;
  // Whatever ParseJson accepts will do here; there is no test for an object as in the methods
  // above.
  if (!ParseJson(json, &root)) {
    RZ_LOGE(kTag, "wrong json format");
    return kIntProInvalidJson;
  }
  HandToPolicyText(generator_->getCustomRequest(root), true);
  return last_result_;
}

}  // namespace redezur
