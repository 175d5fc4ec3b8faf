// The wake-word duplex policy: construction, dispatch, the gate on public
// calls, the keyword list and the usage tracker.
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"

#include <cstdlib>
#include <string>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_engine_codes.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

// Command messages pass through HandleMessage, which gives the shared dispatcher a filter of
// accepted codes, while public calls are judged by name in CheckApiCall against the session,
// dialog and audio flags. Init hooks the policy up to protocol events and then builds the settings
// document for the usage tracker. That document is read and written under tracker_mutex_, because
// the keyword handler adds to it later. Keyword lists come in as JSON text inside a message whose
// block this code has to free, and go on to the audio engine.
constexpr const char* kTag = "KwsDuplexPolicy";

// A code that is not listed gets false, so a new command has to be added here as well as given a
// handler.
bool Accepts(int32_t code) {
  switch (code) {
    case MSG_POLICY_CMD_DESTROY:
    case MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP:
    case MSG_POLICY_CMD_VOICE_START_KWS_AWAKE:
    case MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP:
    case MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE:
    case MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING:
    case MSG_POLICY_CMD_VOICE_START:
    case MSG_POLICY_CMD_VOICE_END:
    case MSG_POLICY_CMD_VOICE_TIMEOUT:
    case MSG_POLICY_CMD_KWS_SPOTTED:
    case MSG_POLICY_CMD_KWS_TRUSTED:
    case MSG_POLICY_CMD_KWS_PROACTIVE_END:
    case MSG_POLICY_CMD_KWS_END:
    case MSG_POLICY_CMD_PUSH_DATA:
    case MSG_POLICY_CMD_UPDATE_AUDIO:
    case MSG_POLICY_CMD_PUSH_DATA_TO_ORV:
    case MSG_POLICY_CMD_SEND_HUMAN_SPEECH:
    case MSG_POLICY_CMD_STOP_HUMAN_SPEECH:
    case MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH:
    case MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK:
    case MSG_POLICY_CMD_HUMAN_LISTENING_STARTED:
    case MSG_POLICY_CMD_HUMAN_LISTENING_ENDED:
    case MSG_POLICY_CMD_AVATAR_STATE_CHANGED:
    case MSG_POLICY_CMD_CONTINUE_ACTION: return true;
    default: return false;  // 5 too: the service ends the user's speech
  }
}

// The session states in which audio and calls are refused.
bool IsRefusingState(int state) {
  // kStateConversationStarted and kStateSentenceBegin, which the voice handlers set while the
  // policy listens or hears speech, are absent on purpose: audio has to pass in both.
  return state == kStateConversationIdle || state == kStateConversationConnecting ||
         state == kStateConversationConnected || state == kStateConversationStarting ||
         state == kStateConversationStopping || state == kStateConversationStopped;
}

}  // namespace

// One row shared by the instances and handed to the base constructor. kTag is a constant
// expression, so it is ready whatever the order in which static objects are built.
const WsPolicyTraits MixKwsDuplexProcessPolicy::kWsRow =
    WsPolicyTraits(kTag)
        .OnStartedProtocolMode2(VoiceInterruptChoice::kOn)
        .OnInitializedModeByUser(VoiceInterruptChoice::kOn)
        .UpdateAecIds()
        .LogMicFileOpened()
        .LogRefFileOpened()
        .RefFileOnlyWithLocalAec()
        .InitLineInteractionProtocol();

MixKwsDuplexProcessPolicy::MixKwsDuplexProcessPolicy(ConvEngine* owner)
    : MixKwsDuplexProcessPolicy(owner, EtMgrSettings()) {}

MixKwsDuplexProcessPolicy::MixKwsDuplexProcessPolicy(ConvEngine* owner,
                                                     const EtMgrSettings& tracker)
    : WsChainPolicy(owner, kWsRow), event_tracker_(std::make_unique<EtMgr>(tracker)) {
  // The flag is inherited, and a base member cannot be named in this class's initializer list, so
  // it is set in the body, after the base constructor has run.
  enable_voice_interrupt = true;
  RZ_LOGD(kTag, "[%p] new %s, enable_voice_interrupt:%s", handle, kClassName,
          policy_util::BoolText(enable_voice_interrupt));
}

MixKwsDuplexProcessPolicy::~MixKwsDuplexProcessPolicy() {
  // In send mode 3 the tracker uploads what it kept when it goes.
  event_tracker_.reset();
}

void MixKwsDuplexProcessPolicy::HandleMessage(EasyMessage& message) {
  DispatchMessage(message, kTag, &Accepts);
}

int MixKwsDuplexProcessPolicy::Init() {
  InitCallbackAndProtocol(kTag, &MixKwsDuplexProcessPolicy::OnProtocolEvent,
                          InitLine::kInteractionProtocol);
  Json::Value settings(Json::objectValue);
  // Mode 3 is what the destructor relies on when it drops the tracker to have the kept records
  // uploaded.
  settings["send_mode"] = 3;
  settings["service"] = 1;
  settings["mode_type"] = "local";
  // Without an engine the id is empty, and an empty id leaves the key out instead of sending a
  // blank one.
  const std::string device = engine != nullptr ? engine->config.orv_config.GetDeviceId() : "";
  if (!device.empty()) settings["device_id"] = device;
  {
    // The copy is kept even when the tracker is disabled below, since HandlePolicyCmdOnKwsSpotted
    // extends it with the wake-up. The lock ends before the tracker is called, which works from
    // the local document.
    std::lock_guard<std::mutex> lock(tracker_mutex_);
    tracker_settings_ = settings;
  }
  if (engine != nullptr && engine->config.IsEventTrackerEnabled()) {
    event_tracker_->Initialize(1, settings, std::string());
  } else {
    RZ_LOGI(kTag, "Ignore event tracker in KWS_DUPLEX");
  }
  return 0;
}

// Returns a copy made under the lock, so the caller can read it while a wake-up changes the
// original.
Json::Value MixKwsDuplexProcessPolicy::TrackerSettings() {
  std::lock_guard<std::mutex> lock(tracker_mutex_);
  return tracker_settings_;
}

int MixKwsDuplexProcessPolicy::CheckApiCall(const std::string& api) {
  // Both states are read once, so the checks below judge the same pair even if another thread
  // moves on meanwhile.
  const int state = session_state.load(std::memory_order_acquire);
  const int dialog = dialog_state.load();
  int lifecycle = 0;
  // When the shared check recognises the call, its answer is final, including 0. The names below
  // are reached only when it returns false.
  if (CheckLifecycleCall(api, state, dialog, &lifecycle)) return lifecycle;
  if (api == "UpdateAudioData" || api == "UpdateRefData") {
    // One failing condition is enough. In kStateSentenceBegin with the engine started, for
    // example, a set voice_mute still gives kActionSkipped.
    if (IsRefusingState(state) || !initialized || !audio_engine_started || voice_mute ||
        dialog == 0) {
      return kActionSkipped;
    }
    // With an external echo canceller the reference signal is refused, while microphone audio
    // under the same conditions is accepted.
    if (api == "UpdateRefData" && engine != nullptr && engine->config.IsExternalAecEnabled()) {
      return kActionSkipped;
    }
    return 0;
  }
  if (api == "UpdateResponseData") return 0;
  if (api == "SetAction") {
    RZ_LOGD(kTag, "[%p] set action with session_state %s:%s, stopping flag:%s", handle,
            GetSessionStateString(state).c_str(), GetDialogStateString(dialog).c_str(),
            policy_util::BoolText(stopping));
    // The stopping flag is tested beside the states, so an action is also refused when the flag is
    // up but the session state has not reached Stopping.
    if (state == kStateConversationStopping || state == kStateConversationStopped || stopping) {
      RZ_LOGW(kTag, "[%p] skip this action!", handle);
      return kActionSkipped;
    }
    return 0;
  }
  if (api == "VoiceMute") return vad_started ? 0 : kActionSkipped;
  if (api == "StartHumanSpeech") return kInvalidState;
  if (api == "StopHumanSpeech" || api == "CancelHumanSpeech") {
    RZ_LOGD(kTag, "[%p] current conversation mode is %s, return kInvalidState.", handle,
            engine != nullptr ? engine->config.GetConvModeName(-1) : "");
    return kInvalidState;
  }
  if (api == "PlayerStarted" || api == "PlayerStopped") {
    // Player notices are refused in dialog state 1, which the log lines name LISTENING. In the
    // other states they pass.
    if (dialog != 1) return 0;
    if (api == "PlayerStarted") {
      RZ_LOGW(kTag, "[%p] current dialog state is LISTENING, skip this PlayerStarted.", handle);
    } else {
      RZ_LOGW(kTag, "[%p] current dialog state is LISTENING, skip this PlayerStopped.", handle);
    }
    return kInvalidState;
  }
  if (api == "EnableMonologue" && monologue) {
    RZ_LOGW(kTag, "[%p] current monologue is enabled, skip ...", handle);
    return kInvalidState;
  }
  if (api == "DisableMonologue" && !monologue) {
    RZ_LOGW(kTag, "[%p] current monologue is disabled, skip ...", handle);
    return kInvalidState;
  }
  // A name that matched nothing above is let through, as is a monologue switch that would really
  // change the setting.
  return 0;
}

// Expects a zero-terminated text in a block from malloc, such as
// {"work":"update_keywords_list","wuw":{...}}. Anything else is refused before the audio engine is
// touched.
int MixKwsDuplexProcessPolicy::UpdateLocalModules(EasyMessage& message) {
  if (message.obj == nullptr) return kNullPointer;
  const std::string text(static_cast<const char*>(message.obj));
  // The text has been copied, so the block is freed here once, and clearing the pointer keeps the
  // several returns below from leaving a leak or a second free.
  std::free(message.obj);
  message.obj = nullptr;
  Json::Value root;
  config_json::ParseError error;
  if (!config_json::ParseObject(text, &root, &error)) {
    RZ_LOGE(kTag, "[%p] wrong json format", handle);
    return kInvalidParameters;
  }
  // A text that names no update the spotter takes changes nothing: refused,
  // not answered as done.
  std::string work;
  if (!config_json::GetString(root, "work", &work) || work.empty()) {
    RZ_LOGE(kTag, "[%p] invalid json (%s).", handle, text.c_str());
    return kInvalidParameters;
  }
  if (work != "update_keywords_list") {
    RZ_LOGE(kTag, "[%p] invalid json (%s).", handle, text.c_str());
    return kInvalidParameters;
  }
  const Json::Value* wuw = config_json::FindObject(root, "wuw");
  if (wuw == nullptr) {
    RZ_LOGE(kTag, "[%p] cannot find word_list in json (%s).", handle, text.c_str());
    return kInvalidParameters;
  }
  const std::string keywords = config_json::WriteCompact(*wuw);
  RZ_LOGV(kTag, "[%p] Set keywords list: %s", handle, keywords.c_str());
  // The local shared_ptr keeps the audio engine alive during the call. Without one the list is
  // reported as refused, so the host does not take it for installed.
  std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
  return audio != nullptr ? audio->SetKeywordsList(keywords) : kKwsKeywordsRefused;
}

}  // namespace redezur
