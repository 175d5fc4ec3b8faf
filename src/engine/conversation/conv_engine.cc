// ConvEngine: members, the post-and-wait mechanism and the lifecycle.
#include "engine/conversation/conv_engine.h"

#include <cstdlib>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine_codes.h"
#include "engine/conversation/conv_engine_handler.h"
#include "engine/conversation/policy_factory.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "redezur/conv_event.h"
#include "redezur/log.h"
#include "runtime/log/log_macros.h"
#include "transport/net/version_utils.h"

namespace redezur {

namespace {
constexpr const char* kTag = "ConvEngine";
}  // namespace

// Makes the handlers and thread objects but starts none of them; Initialize starts the engine
// thread. The handlers are given a bare this, so the engine must outlive every message they
// handle, which is why the destructor joins the threads before it lets the handlers go.
ConvEngine::ConvEngine(ConvEventCallback event_cb, ConvLogCallback log_cb, void* user,
                       const void* owner_handle)
    : event_callback(event_cb),
      user_data(user),
      log_callback(log_cb),
      handle(owner_handle),
      config(owner_handle) {
  engine_handler = std::make_shared<ConvEngineHandler>(this);
  engine_thread = std::make_shared<HandlerThread>("conv_engine_thread");
  audio_handler = std::make_shared<AudioProcessHandler>(this);
  audio_thread = std::make_shared<HandlerThread>("audio_process_thread");
  policy_thread = std::make_shared<HandlerThread>("conv_policy_thread");
  if (user_data != nullptr) {
    RZ_LOGD(kTag, "[%p] new ConvEngine attach to user_data:%p", handle, user_data);
  }
}

// Each thread is stopped before its looper is released, and the handlers, policy and audio engine
// go last, since a loop still running could be calling into them. Keep that order when a member is
// added here.
ConvEngine::~ConvEngine() {
  RZ_LOGI(kTag, "[%p] ConvEngine destructor", handle);
  if (engine_thread != nullptr && engine_thread->IsRunning()) {
    RZ_LOGW(kTag,
            "[%p] ConvEngine being destroyed without explicit Uninitialize(). Force cleaning up...",
            handle);
    // Uninitialize can return early, for instance when its gate refuses the call, and leave the
    // thread running; the second IsRunning test catches that case.
    Uninitialize();
    if (engine_thread->IsRunning()) {
      RZ_LOGE(kTag, "[%p] CRITICAL: Thread still running after Uninitialize! Forcing join...",
              handle);
      StopThread(engine_thread, engine_looper);
    }
  }
  RZ_LOGD(kTag, "[%p]   destructing ConvEngineLooper", handle);
  engine_looper.reset();
  engine_thread.reset();
  StopThread(audio_thread, audio_looper);
  RZ_LOGD(kTag, "[%p]   destructing AudioProcessLooper", handle);
  audio_looper.reset();
  audio_thread.reset();
  StopThread(policy_thread, policy_looper);
  RZ_LOGD(kTag, "[%p]   destructing ConvProcessLooper", handle);
  policy_looper.reset();
  policy_thread.reset();
  RZ_LOGD(kTag, "[%p]   destructing Handlers...", handle);
  audio_handler.reset();
  engine_handler.reset();
  policy.reset();
  audio_engine.reset();
  RZ_LOGI(kTag, "[%p] ConvEngine destructor done", handle);
}

// Does nothing for a null or stopped thread, so it can be called again on the same one. The caller
// must not be the thread itself, as Join would then wait for its own end.
void ConvEngine::StopThread(const std::shared_ptr<HandlerThread>& thread,
                            const std::shared_ptr<EasyLooper>& looper) {
  if (thread == nullptr || !thread->IsRunning()) return;
  thread->RequestExit();
  // A loop asleep on an empty queue has to be woken to notice the exit request; otherwise Join
  // could wait on it without end.
  if (looper != nullptr) looper->Wake();
  thread->Join();
}

bool ConvEngine::Post(const EasyMessage& message) {
  // The local reference keeps the looper alive for the length of the send. On false the message
  // was not taken, and whatever message.obj points to is still the caller's to free.
  std::shared_ptr<EasyLooper> looper = engine_looper;
  if (looper == nullptr) return false;
  looper->SendMessage(engine_handler, message);
  return true;
}

// The ticket goes out in param5 and comes back through Answer. If a call with ticket 7 times out
// and the next one gets 8, a late answer to 7 is not taken for the answer to 8.
int ConvEngine::PostAndWait(EasyMessage& message, int timeout_ms) {
  const int slot = AnswerSlotOfCommand(message.what);
  int64_t ticket = 0;
  {
    // This lock must end before the wait below, because Answer takes wait_mutex on the handler's
    // side and could not deliver while the caller held it.
    std::lock_guard<std::mutex> lock(wait_mutex);
    ticket = answers_.TakeTicket();
    message.param5 = ticket;
    if (!Post(message)) {
      std::free(message.obj);  // never reaches a handler that would free it
      message.obj = nullptr;
      return kNotInitialized;
    }
  }
  // An init timeout of 0 seconds arrives here as 0 ms and is reported as kWaitTimeout at once. The
  // message has been posted all the same, so this return does not mean that it was withdrawn.
  if (timeout_ms < 1 || slot == kNoAnswerSlot) return kWaitTimeout;
  int answer = 0;
  if (answers_.Wait(slot, ticket, timeout_ms, &answer) != AnswerSlots::kAnswered) {
    return kWaitTimeout;
  }
  return answer;
}

// The fields keep just the latest value of their kind, while a waiting caller reads its own answer
// from the slot. They are written before the slot is answered, so a woken caller already finds
// them set.
void ConvEngine::Answer(const EasyMessage& message, int answer) {
  {
    std::lock_guard<std::mutex> lock(wait_mutex);
    if (AnswersActionResult(message.what)) {
      action_result = answer;
    } else {
      result = answer;
    }
  }
  answers_.Answer(AnswerSlotOfCommand(message.what), message.param5, answer);
}

// Passes on the address of the caller's event, which for TriggerFailure is a local that ends with
// the call. Without a policy the event is dropped silently.
void ConvEngine::TriggerEvent(const ConvEvent& event, const char* caller, int line) {
  std::shared_ptr<ConvProcessPolicy> current = policy;
  if (current != nullptr) current->Trigger(&event, caller, line);
}

void ConvEngine::TriggerFailure(const char* error_text, int status_code, const char* caller,
                                int line) {
  ConvEvent event(std::string(), std::string(error_text), status_code);
  TriggerEvent(event, caller, line);
}

int ConvEngine::Initialize(ConvConfig& caller_config) {
  std::lock_guard<std::mutex> api_lock(api_mutex);
  RZ_LOGI(kTag, "[%p] CONVERSATION SDK VER <%s> DATE <%s>", handle,
          VersionUtils::GetVersion().c_str(), __DATE__);
  RZ_LOGI(kTag, "[%p] CONVERSATION GIT SHA %s", handle, VersionUtils::GetBuildInfo().c_str());
  audio_engine.reset();
  audio_engine = std::make_shared<AudioEngine>(this);
  // The gate below is asked of the policy, so one has to exist before the call can be checked at
  // all.
  const int made = PolicyFactory::Create(this, caller_config.GetConvMode(),
                                         caller_config.GetChainMode(), &policy);
  if (made != 0) return made;
  RZ_LOGI(kTag, "[%p] Initialize with state(%s) and dialog(%s) -->>", handle,
          policy->GetSessionStateString().c_str(), policy->GetDialogStateString().c_str());
  const int gate = policy->CheckApiCall("Initialize");
  if (gate == kAlreadyInvoked) {
    RZ_LOGW(kTag, "[%p] Initialize has been invoked.", handle);
    return 0;
  }
  if (gate != 0) {
    RZ_LOGE(kTag, "[%p] Initialize failed with ret:%d", handle, gate);
    return gate;
  }
  if (engine_thread->Start(engine_thread) != 0) {
    RZ_LOGE(kTag, "[%p] conv engine thread start failed.", handle);
    return kInitFailed;
  }
  // Must be set before the first PostAndWait, since Post fails as long as engine_looper is null.
  engine_looper = engine_thread->GetLooper();
  if (engine_looper == nullptr) {
    RZ_LOGE(kTag, "[%p] conv engine looper is null after thread start.", handle);
    return kInitFailed;
  }
  const int init_timeout_s = caller_config.GetInitTimeout();
  RZ_LOGD(kTag, "[%p] conversation init timeout:%d secs", handle, init_timeout_s);
  // Copied before INIT is posted, so that its handling finds the caller's settings and not those
  // of an earlier start.
  config = caller_config;
  EasyMessage init(MSG_CONV_CMD_INIT);
  const int answer = PostAndWait(init, init_timeout_s * 1000);
  // On a timeout the engine thread is left running, as the handler may still be at work on INIT.
  // Uninitialize or the destructor ends it later.
  if (answer == kWaitTimeout) {
    RZ_LOGE(kTag, "[%p] wait MSG_CONV_CMD_INIT timeout", handle);
    TriggerFailure("Init timeout.", kWaitTimeout, "Initialize", __LINE__);
    return kWaitTimeout;
  }
  if (answer != 0) {
    RZ_LOGW(kTag, "[%p] handle MSG_CONV_CMD_INIT error %d", handle, answer);
    // The handler has stopped its workers; its own thread has nothing left
    // to run either, and a teardown that finds it running could not tell
    // a failed start from a lost thread.
    StopThread(engine_thread, engine_looper);
    engine_looper.reset();
    return answer;
  }
  // An answer of 0 alone does not count as success: the policy must also have been marked
  // initialized, or the thread is stopped again and the call reports kInitIncomplete.
  if (!policy->initialized) {
    RZ_LOGI(kTag, "[%p] wait conv engine thread exit", handle);
    StopThread(engine_thread, engine_looper);
    engine_looper.reset();
    RZ_LOGI(kTag, "[%p] conv engine exit", handle);
    return kInitIncomplete;
  }
  return 0;
}

// Goes through CONNECT, START and the audio engine in turn, each begun after the one before it
// succeeded. api_mutex is held throughout, so another lifecycle call waits until this one has
// finished or timed out.
int ConvEngine::Connect(ConvConfig& caller_config) {
  std::lock_guard<std::mutex> api_lock(api_mutex);
  if (policy == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  RZ_LOGI(kTag, "[%p] Connect with state(%s) and dialog(%s) -->>", handle,
          policy->GetSessionStateString().c_str(), policy->GetDialogStateString().c_str());
  const int gate = policy->CheckApiCall("Connect");
  if (gate == kAlreadyInvoked) {
    RZ_LOGW(kTag, "[%p] Connect has been invoked.", handle);
    return 0;
  }
  if (gate != 0) {
    RZ_LOGE(kTag, "[%p] Connect failed with ret:%d, state:%s", handle, gate,
            policy->GetSessionStateString().c_str());
    return gate;
  }
  // Kept for the way back: a failed CONNECT restores s0, a failed START restores s1, which is read
  // after CONNECT succeeded and so includes what its handling changed.
  const int32_t s0 = policy->session_state.load();
  policy->session_state = kStateConversationConnecting;
  config = caller_config;
  logsdk::Log::RotateFile();
  EasyMessage connect(MSG_CONV_CMD_CONNECT);
  int answer = PostAndWait(connect, kConnectWaitMs);
  if (answer != 0) {
    policy->session_state = s0;
    policy->connection_state = 0;
    // Timeouts and handler errors both return kConnectFailed; the timeout alone also raises a
    // failure event from here.
    if (answer == kWaitTimeout) {
      RZ_LOGE(kTag, "[%p] wait MSG_CONV_CMD_CONNECT timeout", handle);
      TriggerFailure("Connection timeout", kConnectFailed, "Connect", __LINE__);
    } else {
      RZ_LOGE(kTag, "[%p] handle MSG_CONV_CMD_CONNECT error %d", handle, answer);
    }
    return kConnectFailed;
  }
  const int32_t s1 = policy->session_state.load();
  policy->session_state = kStateConversationStarting;
  EasyMessage start(MSG_CONV_CMD_START);
  answer = PostAndWait(start, kStartWaitMs);
  if (answer != 0) {
    policy->session_state = s1;
    policy->connection_state = 0;
    if (answer == kWaitTimeout) {
      RZ_LOGE(kTag, "[%p] wait MSG_CONV_CMD_START timeout", handle);
      TriggerFailure("Start timeout", kConnectFailed, "Connect", __LINE__);
    } else {
      RZ_LOGE(kTag, "[%p] handle MSG_CONV_CMD_START error %d", handle, answer);
    }
    return kConnectFailed;
  }
  RZ_LOGI(kTag, "[%p] audio engine starting with state(%s)...", handle,
          policy->GetSessionStateString().c_str());
  const int started = policy->StartAudioEngine();
  if (started != 0) {
    policy->session_state = s1;
    return started;
  }
  // The service's Started reaches the policy on the protocol's thread, after
  // the start returned; a turn the host starts next needs the connection up.
  // On the RTC chain the host itself relays the service's messages, after
  // Connect.
  if (config.GetChainMode() != kChainModeWebsocket) return 0;
  // False covers a connection that failed as well as one that stayed silent, so connection_failed
  // is read to tell kConnectFailed from kWaitTimeout.
  if (!policy->WaitConnectionSettled(kStartedEventWaitMs)) {
    if (policy->connection_failed) {
      RZ_LOGW(kTag, "[%p] conversation failed while starting.", handle);
      return kConnectFailed;
    }
    RZ_LOGE(kTag, "[%p] wait ConversationStarted timeout(%d).", handle, kStartedEventWaitMs / 1000);
    return kWaitTimeout;
  }
  return 0;
}

int ConvEngine::Disconnect() {
  std::lock_guard<std::mutex> api_lock(api_mutex);
  if (policy == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  RZ_LOGI(kTag, "[%p] Disconnect with state(%s) and dialog(%s) -->>", handle,
          policy->GetSessionStateString().c_str(), policy->GetDialogStateString().c_str());
  const int gate = policy->CheckApiCall("Disconnect");
  if (gate == kAlreadyInvoked) {
    RZ_LOGW(kTag, "[%p] Disconnect has been invoked", handle);
    return 0;
  }
  // This case has to be tested before the general one below, which would hand kInvalidState to the
  // host.
  if (gate == kInvalidState && policy->connection_state == 0) {
    // The service ended the connection (or it never came up): there is
    // nothing to stop, and the teardown that follows is all there is to do.
    RZ_LOGW(kTag, "[%p] Disconnect: connection already ended, skip Stop.", handle);
    return 0;
  }
  if (gate != 0) {
    RZ_LOGW(kTag, "[%p] Disconnect failed with ret:%d, state:%s", handle, gate,
            policy->GetSessionStateString().c_str());
    return gate;
  }
  // The gate may let the call pass although the connection is already down; STOP would then have
  // nothing to act on.
  if (policy->connection_state == 0) {
    RZ_LOGW(kTag, "[%p] Disconnect: network already disconnected, skip Stop.", handle);
    return 0;
  }
  // Put back when STOP times out or fails. After a success, the state left by the handling of STOP
  // stands.
  const int32_t s0 = policy->session_state.load();
  policy->session_state = kStateConversationStopping;
  policy->stopping = true;
  EasyMessage stop(MSG_CONV_CMD_STOP);
  const int answer = PostAndWait(stop, kStopWaitMs);
  if (answer == kWaitTimeout) {
    policy->session_state = s0;
    RZ_LOGW(kTag, "[%p] wait MSG_CONV_CMD_STOP timeout(%d).", handle, kStopWaitMs / 1000);
    RZ_LOGI(kTag, "[%p] Disconnect done", handle);
    return kWaitTimeout;
  }
  if (answer != 0) {
    policy->session_state = s0;
    RZ_LOGW(kTag, "[%p] handle MSG_CONV_CMD_STOP error %d", handle, answer);
    return answer;
  }
  RZ_LOGI(kTag, "[%p] Disconnect done", handle);
  return 0;
}

// Clears the queue, has DESTROY handled on the engine thread, joins that thread and then drops the
// audio engine. The policy is kept, so a second call is answered by its gate instead of by the
// null test.
int ConvEngine::Uninitialize() {
  std::lock_guard<std::mutex> api_lock(api_mutex);
  if (policy == nullptr) {
    RZ_LOGE(kTag, "[%p] Conversation has uninitialized.", handle);
    return kNotInitialized;
  }
  RZ_LOGI(kTag, "[%p] Uninitialize with state(%s) and dialog(%s) -->>", handle,
          policy->GetSessionStateString().c_str(), policy->GetDialogStateString().c_str());
  const int gate = policy->CheckApiCall("Uninitialize");
  if (gate != 0 && gate != kAlreadyInvoked) {
    RZ_LOGE(kTag, "[%p] Uninitialize failed with ret:%d", handle, gate);
    return gate;
  }
  // The gate gives this answer in two situations: with initialized false the teardown is done,
  // with it true workers may still be running and the full path below is taken.
  if (gate == kAlreadyInvoked) {
    if (!policy->initialized) {
      RZ_LOGW(kTag, "[%p] Uninitialize has been invoked.", handle);
      return 0;
    }
    RZ_LOGW(kTag,
            "[%p] Uninitialize called but state is Idle. Workers may still be running, will force "
            "cleanup.",
            handle);
  }
  // Without a looper DESTROY cannot be posted. The thread is asked to exit but not joined here;
  // the destructor does that.
  if (engine_looper == nullptr) {
    RZ_LOGW(kTag, "[%p] conv_engine_looper is null, force exiting threads directly.", handle);
    if (engine_thread->IsRunning()) engine_thread->RequestExit();
    return 0;
  }
  int64_t ticket = 0;
  {
    // No waited message gets in between the clear and DESTROY.
    std::lock_guard<std::mutex> lock(wait_mutex);
    engine_looper->RemoveMessages(engine_handler, -1);
    // Removed messages never reach the handler that would lower these counts. With 3 of them left
    // counted, just one of the 4 places would remain after the next start.
    pending_audio_posts = 0;
    pending_ref_posts = 0;
    EasyMessage destroy(MSG_CONV_CMD_DESTROY);
    ticket = answers_.TakeTicket();
    destroy.param5 = ticket;
    engine_looper->SendMessage(engine_handler, destroy);
  }
  int answer = 0;
  if (answers_.Wait(kAnswerSlotDestroy, ticket, kDestroyWaitMs, &answer) !=
      AnswerSlots::kAnswered) {
    RZ_LOGW(kTag, "[%p] wait MSG_CONV_CMD_DESTROY timeout, exit conv_engine_thread force.", handle);
    engine_thread->RequestExit();
  }
  RZ_LOGD(kTag, "[%p] waiting conv_engine_thread exit, with state(%s).", handle,
          policy->GetSessionStateString().c_str());
  // After an answered DESTROY no exit is requested here, so Join relies on the handling of DESTROY
  // to end the loop. Join takes no timeout: even after the forced exit it waits for the message in
  // hand to finish.
  if (engine_thread->IsRunning()) engine_thread->Join();
  engine_looper.reset();
  RZ_LOGD(kTag, "[%p] conv_engine_thread exited, with state(%s).", handle,
          policy->GetSessionStateString().c_str());
  RZ_LOGD(kTag, "[%p] destructing AudioEngine", handle);
  audio_engine.reset();
  RZ_LOGI(kTag, "[%p] Uninitialize Done", handle);
  return 0;
}

}  // namespace redezur
