/*
 * Puts the conversation calls through to one engine at a time, with mutex_ held while the engine
 * is used, so calls from several threads run one after another. Connect parses the JSON, sets up
 * logging, replaces any leftover engine, then initializes and connects the new one; Disconnect
 * stops, releases and deletes it. Calls that act on the conversation need connected_, which is set
 * just when both steps of Connect succeeded, while the state and parameter queries need no
 * connection.
 */
#include "engine/conversation/conversation_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "redezur/conv_types.h"
#include "redezur/log.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "CONVERSATION_IMPL";

// Indexed by the numeric value of ConvAction, so the order here must follow the enum, and
// kReturnToKwsListening, the bound tested in SetAction, must belong to the last entry, index 21. A
// new action needs its name added here and that bound moved together.
const char* const kActionNames[] = {"MicStarted",
                                    "MicStopped",
                                    "PlayerStarted",
                                    "PlayerStopped",
                                    "AppEnterBackground",
                                    "AppEnterForeground",
                                    "EnableVoiceInterruption",
                                    "DisableVoiceInterruption",
                                    "VoiceMute",
                                    "VoiceUnmute",
                                    "StartHumanSpeech",
                                    "StopHumanSpeech",
                                    "CancelHumanSpeech",
                                    "PullOutHeadphones",
                                    "Continue",
                                    "VoiceDetectedBegin",
                                    "VoiceDetectedEnd",
                                    "VoiceTimeout",
                                    "KeywordTrusted",
                                    "EnableMonologueMode",
                                    "DisableMonologueMode",
                                    "ReturnToKwsListening"};

// Any stat failure counts as "not a directory"; stat follows links, so a link to a directory
// passes.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A null user_data is replaced by the owner, so the log sink is registered under a non-null value
// whenever there is an owner. DetachHost and the destructor release the sink with that same
// user_data_.
ConversationImpl::ConversationImpl(ConvEventCallback event_callback, ConvLogCallback log_callback,
                                   void* user_data, Conversation* owner)
    : owner_(owner),
      event_callback_(event_callback),
      log_callback_(log_callback),
      config_(owner),
      user_data_(user_data != nullptr ? user_data : owner) {
  if (log_callback_ != nullptr) {
    RZ_LOGD(kTag, "[%p] init event track of logsys.", owner_);
    // The lambda captures a copy of the function pointer rather than this, so the log system holds
    // no reference to the object.
    ConvLogCallback host = log_callback_;
    logsdk::Log::InitEventTrackLog(
        [host](int level, const char* line, void* user) {
          host(static_cast<ConvLogLevel>(level), line, user);
        },
        2, user_data_);
  }
}

// The exchange lets just the first call go on to release the log sink. The flag is shared with the
// engine through Connect, so an engine already running sees the change too. No lock is taken here,
// so this does not wait for a call that holds mutex_.
void ConversationImpl::DetachHost() {
  if (host_gone_->exchange(true)) return;
  if (log_callback_ != nullptr) logsdk::Log::ReleaseEventTrackLog(user_data_);
}

ConversationImpl::~ConversationImpl() {
  // The engine goes first, while the log sink has not yet been released here, so lines logged
  // during its teardown can still reach a host that was not detached.
  engine_.reset();
  if (log_callback_ != nullptr) logsdk::Log::ReleaseEventTrackLog(user_data_);
  RZ_LOGV(kTag, "[%p] Destruct ConversationImpl done.", owner_);
}

// Needs both a path and the save flag. Failures are only logged: Connect carries on without a log
// file.
void ConversationImpl::OpenLogFile(const ConvConfig& config) {
  const std::string path = config.GetDebugPath();
  if (path.empty()) {
    RZ_LOGD(kTag, "[%p] save path is empty disable redezur log", owner_);
    return;
  }
  if (!config.GetSaveLogFlag()) {
    RZ_LOGD(kTag, "[%p] disable conversation sdk log", owner_);
    return;
  }
  RZ_LOGD(kTag, "[%p] enable conversation sdk log", owner_);
  // mkdir also fails when the path exists, which is the normal case on a second Connect, so an
  // existing directory is accepted. Only the last component is created: for "a/b" with "a"
  // missing, the call fails and no file is opened.
  if (mkdir(path.c_str(), 0775) != 0 && !IsDirectory(path)) {
    RZ_LOGE(kTag, "[%p] mkdir %s failed, err:%d", owner_, path.c_str(), errno);
    return;
  }
  if (logsdk::Log::InitFileLog(path.c_str(), "debug.log", config.GetLogFileCount(),
                               config.GetLogFileSizeMb()) != 0) {
    RZ_LOGE(kTag, "[%p] open log path %s failed", owner_, path.c_str());
  } else {
    RZ_LOGI(kTag, "[%p] save log to %s", owner_, path.c_str());
  }
}

int ConversationImpl::Connect(const char* json) {
  RZ_LOGD(kTag, "[%p] Connect -->", owner_);
  // Refused before anything is built: without a text the defaults would
  // connect nowhere, and without a callback the start is never delivered.
  if (json == nullptr) {
    RZ_LOGE(kTag, "[%p] Connect() refused: the configuration is a null pointer.", owner_);
    return kNullPointer;
  }
  if (event_callback_ == nullptr) {
    RZ_LOGE(kTag, "[%p] Connect() refused: the conversation has no event callback.", owner_);
    return kNullPointer;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Parsed into a local, so a text that is refused leaves config_, the engine and connected_ as
  // they were.
  ConvConfig parsed(owner_);
  int code = parsed.UpdateConvConfig(nullptr, json, true);
  if (code != 0) {
    RZ_LOGE(kTag, "[%p] conv parse config failed:%d", owner_, code);
    return code;
  }
  // Logging changes before the gate below is asked, so a Connect answered with kAlreadyInvoked has
  // still applied its log settings.
  logsdk::Log::SetLevel(parsed.GetLogLevel());
  OpenLogFile(parsed);
  if (engine_ != nullptr) {
    if (engine_->policy != nullptr) {
      // An engine may remain from an earlier Connect, even a failed one. The policy decides
      // whether it may be replaced: 0 lets the code go on to delete it, any other value is
      // returned with the old engine untouched.
      const int gate = engine_->policy->CheckApiCall("Initialize");
      if (gate == kAlreadyInvoked) {
        RZ_LOGW(kTag, "[%p] Has connected, please Disconnect() first.", owner_);
        return kAlreadyInvoked;
      }
      if (gate != 0) {
        RZ_LOGE(kTag, "[%p] Initialize failed with ret:%d", owner_, gate);
        return gate;
      }
      RZ_LOGW(kTag, "[%p] conv_engine should delete first.", owner_);
    } else {
      RZ_LOGW(kTag, "[%p] invalid conv_engine, delete first.", owner_);
    }
    // Deleted as a separate step: the reset below would construct the new engine while the old one
    // still existed.
    engine_.reset();
  }
  engine_.reset(new ConvEngine(event_callback_, log_callback_, user_data_, owner_));
  // Set before Initialize, so the engine shares the flag before it begins work.
  engine_->host_gone = host_gone_;
  // The text was read above; a second reading into the member would only be
  // overwritten by the copy and would log every key's line twice.
  config_ = parsed;
  connected_ = false;
  code = engine_->Initialize(config_);
  if (code != 0) {
    RZ_LOGE(kTag, "[%p] conv engine init failed:%d", owner_, code);
  } else {
    code = engine_->Connect(config_);
  }
  // After a failure the engine is kept: GetState can still query it, actions are refused, and
  // Disconnect or a later Connect disposes of it.
  connected_ = code == 0;
  RZ_LOGI(kTag, "[%p] Connect done(%d)", owner_, code);
  return code;
}

int ConversationImpl::Disconnect() {
  RZ_LOGD(kTag, "[%p] Disconnect -->", owner_);
  std::lock_guard<std::mutex> lock(mutex_);
  return DisconnectLocked();
}

// The caller must hold mutex_. The engine is released and deleted even when its stop fails, and a
// release error outranks a stop error: stop 55 with release 0 returns 55, stop 55 with release 57
// returns 57. Without an engine it returns 0, so repeating it is harmless.
int ConversationImpl::DisconnectLocked() {
  connected_ = false;
  if (engine_ == nullptr) {
    RZ_LOGW(kTag, "[%p] ConvEngine is not created, skip Disconnect.", owner_);
    return 0;
  }
  const int stopped = engine_->Disconnect();
  if (stopped != 0) RZ_LOGE(kTag, "[%p] conv engine disconnect failed:%d", owner_, stopped);
  const int released = engine_->Uninitialize();
  engine_.reset();
  // A stop that failed is still the host's to know: the engine is gone either
  // way, but the service may not have been told.
  const int code = released != 0 ? released : stopped;
  RZ_LOGI(kTag, "[%p] Disconnect done(%d)", owner_, code);
  return code;
}

int ConversationImpl::DestroyConversation() {
  RZ_LOGV(kTag, "[%p] DestroyConversation -->", owner_);
  return Disconnect();
}

// Call with mutex_ held, and use the pointer only under that lock, since Disconnect deletes the
// engine. The argument serves only the log line.
ConvEngine* ConversationImpl::ConnectedEngine(const char* call) {
  if (engine_ != nullptr && connected_) return engine_.get();
  if (engine_ == nullptr) {
    RZ_LOGW(kTag, "[%p] ConvEngine is not created, skip %s.", owner_, call);
  } else {
    RZ_LOGW(kTag, "[%p] ConvEngine is not connected, refuse %s.", owner_, call);
  }
  return nullptr;
}

int ConversationImpl::Interrupt() {
  RZ_LOGD(kTag, "[%p] Interrupt -->", owner_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ConnectedEngine("Interrupt") == nullptr) return kNotInitialized;
  RZ_LOGI(
      kTag, "%s",
      BuildKeypointLog("StartDialog", config_.GetConvModeName(-1), config_.orv_config.GetTaskId())
          .c_str());
  const int code = engine_->Interrupt("Tap");
  if (code != 0) RZ_LOGE(kTag, "[%p] conv engine interrupt failed:%d", owner_, code);
  RZ_LOGI(kTag, "[%p] Interrupt done.", owner_);
  return code;
}

int ConversationImpl::SendAudioData(const unsigned char* data, unsigned long length,
                                    EncoderType encoder_type, unsigned long timestamp_ms) {
  (void)encoder_type;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ConnectedEngine("SendAudioData") == nullptr) return kNotInitialized;
  return engine_->UpdateAudioData(data, length, timestamp_ms);
}

int ConversationImpl::SendRefData(const unsigned char* data, unsigned long length,
                                  unsigned long timestamp_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ConnectedEngine("SendRefData") == nullptr) return kNotInitialized;
  return engine_->UpdateRefData(data, length, timestamp_ms);
}

// The connection is tested before the text, so a null text on an unconnected conversation yields
// kNotInitialized, not kInvalidParameters.
int ConversationImpl::SendResponseData(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ConnectedEngine("SendResponseData") == nullptr) return kNotInitialized;
  if (text == nullptr) {
    RZ_LOGW(kTag, "[%p] Parameters is invalid.", owner_);
    return kInvalidParameters;
  }
  return engine_->UpdateResponseData(text);
}

int ConversationImpl::GetResponse(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ConnectedEngine("GetResponse") == nullptr) return kNotInitialized;
  if (text == nullptr) {
    RZ_LOGW(kTag, "[%p] Parameters is invalid.", owner_);
    return kInvalidParameters;
  }
  return engine_->GetResponse(text);
}

int ConversationImpl::SetAction(ConvAction action, const unsigned char* data,
                                unsigned long length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ConnectedEngine("SetAction") == nullptr) return kNotInitialized;
  if (static_cast<unsigned>(action) <= kPlayerStopped) {  // mic and player actions carry no data
    data = nullptr;
    length = 0;
  }
  const int code = engine_->SetAction(action, data, length);
  const char* name = "Unknown";
  // The name is only for the log; an unknown action has already gone to the engine, whose code is
  // returned. The unsigned cast turns a negative value such as -1 into a huge one, so it cannot
  // index the table.
  if (static_cast<unsigned>(action) <= kReturnToKwsListening) {
    name = kActionNames[static_cast<unsigned>(action)];
  } else {
    RZ_LOGW(kTag, "[%p] get invalid conversation action:%d", owner_, static_cast<int>(action));
  }
  RZ_LOGI(kTag, "[%p] SetAction %s done with ret %d.", owner_, name, code);
  return code;
}

int ConversationImpl::GetState(StateType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (engine_ == nullptr) {
    RZ_LOGW(kTag, "[%p] ConvEngine is not created, skip GetState.", owner_);
    return 0;
  }
  return engine_->GetState(static_cast<int>(type));
}

int ConversationImpl::UpdateMessage(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ConnectedEngine("UpdateMessage") == nullptr) return kNotInitialized;
  return engine_->UpdateMessage(text);
}

// The answer lives in a per-thread string: the pointer holds until the same thread asks again. The
// engine's text is copied under the lock, so the result does not depend on the engine staying
// alive. "version" and "app_code" are answered without an engine; a null name gives an empty
// string.
const char* ConversationImpl::GetParameter(const char* name) {
  thread_local std::string answer;
  std::lock_guard<std::mutex> lock(mutex_);
  answer.clear();
  if (name == nullptr) return answer.c_str();
  if (std::strcmp(name, "version") == 0) {
    answer = VersionUtils::GetVersion();
  } else if (std::strcmp(name, "app_code") == 0) {
    answer = VersionUtils::GetAppCode();
  } else if (engine_ == nullptr) {
    RZ_LOGW(kTag, "[%p] ConvEngine is not created, skip GetParameter.", owner_);
  } else {
    const char* text = engine_->GetParameter(name);
    if (text != nullptr) answer = text;
  }
  return answer.c_str();
}

}  // namespace redezur
