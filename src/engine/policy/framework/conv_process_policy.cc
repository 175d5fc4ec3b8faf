/*
 * Shared base of the conversation policies: it handles one message at a time and keeps the state
 * and helpers that the handlers share. DispatchMessage filters a message, runs the handler for its
 * code under policy_mutex and leaves the result in command_result. InitCallbackAndProtocol must
 * come first for events to flow, as it starts the callback thread and sets up the protocol. The
 * destroy command ends the cycle: its handler sends a completion still owed, then WaitDestroyed is
 * woken and the policy thread is asked to exit.
 */
#include "engine/policy/framework/conv_process_policy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "engine/conversation/callback_abs_layer.h"
#include "engine/conversation/conv_engine.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr const char* kTag = "ConvPolicy";

// The words of a code's dispatch log lines; null: not logged.
const char* LogNameOf(int32_t code) {
  // MSG_POLICY_CMD_PUSH_DATA and MSG_POLICY_CMD_UPDATE_AUDIO are dispatched but have no words
  // here, so they write neither an opening nor a "done" line.
  switch (code) {
    case MSG_POLICY_CMD_DESTROY: return "DESTROY";
    case MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP: return "VOICE START KWS ASLEEP";
    case MSG_POLICY_CMD_VOICE_START_KWS_AWAKE: return "VOICE START KWS AWAKE";
    case MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP: return "VOICE END KWS ASLEEP";
    case MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE: return "VOICE TIMEOUT KWS AWAKE";
    case MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING: return "VOICE INTERRUPT WHEN RESPONDING";
    case MSG_POLICY_CMD_VOICE_START: return "VOICE START";
    case MSG_POLICY_CMD_VOICE_END: return "VOICE END";
    case MSG_POLICY_CMD_VOICE_TIMEOUT: return "VOICE TIMEOUT";
    case MSG_POLICY_CMD_KWS_SPOTTED: return "KWS SPOTTED";
    case MSG_POLICY_CMD_KWS_TRUSTED: return "KWS TRUSTED";
    case MSG_POLICY_CMD_KWS_PROACTIVE_END: return "KWS PROACTIVE END";
    case MSG_POLICY_CMD_KWS_END: return "KWS END";
    case MSG_POLICY_CMD_PUSH_DATA_TO_ORV: return "PUSH DATA TO ORV";
    case MSG_POLICY_CMD_SEND_HUMAN_SPEECH: return "SEND HUMAN SPEECH";
    case MSG_POLICY_CMD_STOP_HUMAN_SPEECH: return "STOP HUMAN SPEECH";
    case MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH: return "CANCEL HUMAN SPEECH";
    case MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK: return "HUMAN REQUEST TO SPEAK";
    case MSG_POLICY_CMD_HUMAN_LISTENING_STARTED: return "HUMAN LISTENING STARTED";
    case MSG_POLICY_CMD_HUMAN_LISTENING_ENDED: return "HUMAN LISTENING ENDED";
    case MSG_POLICY_CMD_AVATAR_STATE_CHANGED: return "AVATAR STATE CHANGED";
    case MSG_POLICY_CMD_CONTINUE_ACTION: return "CONTINUE ACTION";
    default: return nullptr;
  }
}

// Indexed by the numeric state, so the order must follow the enum. The 14 names cover 0 to 13; a
// state added to the enum needs its name at the same position.
const char* const kSessionStateNames[] = {
    "kStateConversationIdle",     "kStateConversationConnecting", "kStateConversationConnected",
    "kStateConversationStarting", "kStateConversationStarted",    "kStateConversationStopping",
    "kStateConversationStopped",  "kStateConversationFailed",     "kStateConversationInterrupting",
    "kStateConversationRunning",  "kStateSentenceBegin",          "kStateSentenceEnd",
    "kStateDataOutputStarted",    "kStateDataOutputCompleted"};
const char* const kDialogStateNames[] = {"Idle", "Listening", "Responding", "Thinking"};
const char* const kSpeechStateNames[] = {"SpeechSilent", "SpeechKwsAsleep", "SpeechKwsAwake",
                                         "SpeechKwsAwakeNew", "SpeechRecognition"};

// Null outside the table.
template <size_t N>
const char* NameOf(const char* const (&names)[N], int value) {
  // The negative test comes before the cast to an unsigned type. N is taken from the table itself,
  // so a longer table widens the range: with the four dialog names, 3 gives "Thinking" and 4 gives
  // null.
  if (value < 0 || static_cast<size_t>(value) >= N) return nullptr;
  return names[value];
}

}  // namespace

// The callback thread is only created here and does not run until InitCallbackAndProtocol. Without
// an engine the policy can still be built, and the later uses of `engine` in this code test it for
// null.
ConvProcessPolicy::ConvProcessPolicy(ConvEngine* owner)
    : callback_thread(std::make_shared<HandlerThread>("abs_callback_thread")), engine(owner) {
  callback_layer = std::make_shared<CallbackAbsLayer>(owner);
  // Stored with release order to pair with the acquire load in HandlePolicyCmdDestroy.
  session_state.store(kStateConversationIdle, std::memory_order_release);
  vad_start_session_state.store(kStateConversationIdle, std::memory_order_release);
  if (engine != nullptr) handle = engine->handle;
  // Room enough for the prefix: a 64-bit address printed as 0x and 16 digits makes 21 characters
  // with the brackets and the space, and snprintf cuts a longer one short instead of overrunning.
  char text[32];
  std::snprintf(text, sizeof(text), "[%p] ", handle);
  line_handle_ = text;
}

// Empties the prefix built in the constructor. Lines that print `handle` directly, such as those
// of the destroy handler, still carry it.
void ConvProcessPolicy::WriteSharedLinesWithoutHandle(const char* tag) {
  shared_line_tag_ = tag;
  line_handle_.clear();
}

// A recording that gives an empty path is left out, and two recordings on the same path give one
// entry because the result is a set.
std::set<std::string> ConvProcessPolicy::OpenRecordingPaths() {
  std::set<std::string> paths;
  for (FileUtils* file : {&ori_mic_file, &ori_ref_file, &to_vad_file, &to_orv_file,
                          &encoded_to_orv_file, &recv_file, &decoded_file}) {
    std::string path = file->OpenPath();
    if (!path.empty()) paths.insert(std::move(path));
  }
  return paths;
}

ConvProcessPolicy::~ConvProcessPolicy() {
  for (FileUtils* file : {&ori_mic_file, &ori_ref_file, &to_vad_file, &to_orv_file,
                          &encoded_to_orv_file, &recv_file, &decoded_file}) {
    if (file->IsOpen()) file->Close();
  }
  // A callback thread still running here was never torn down by the engine:
  // stop it so it cannot outlive the layer it runs.
  if (callback_thread != nullptr && callback_thread->IsRunning()) {
    // The request must come before Join, which waits for the thread to end and would otherwise
    // have nothing to make it end.
    callback_thread->RequestExit();
    callback_thread->Join();
  }
  // An atomic store, as in InitCallbackAndProtocol; a plain write would race with another thread
  // that loads the looper.
  std::atomic_store(&callback_looper, std::shared_ptr<EasyLooper>());
  callback_thread.reset();
  RZ_LOGD(kTag, "[%p] destroy ConvProcessPolicy done.", handle);
}

// Turns an exception from a message into an event with kInvalidState, so the failure is reported
// and not just logged. `what` must not be null, as it is appended to a string.
void ConvProcessPolicy::HandleException(EasyMessage& message, const char* what) {
  RZ_LOGE(kTag, "[%p] policy msg[%d] failed: %s", handle, message.what, what);
  const ConvEvent event(std::string(), std::string("Internal error: ") + what, kInvalidState);
  Trigger(&event, "HandleMessage", __LINE__);
}

// Frees the payload of a message that no handler will use. The audio codes are recognised by
// range, so their values must stay together between MSG_POLICY_CMD_PUSH_DATA and
// MSG_POLICY_CMD_PUSH_REF, and no code that owns its payload may be placed among them.
void ConvProcessPolicy::DropMessage(EasyMessage& message) {
  // Audio codes borrow their bytes; every other payload is the message's.
  if (message.what >= MSG_POLICY_CMD_PUSH_DATA && message.what <= MSG_POLICY_CMD_PUSH_REF) return;
  // Payloads must come from malloc or its relatives to be released this way. With the pointers
  // nulled, a second drop of the same message does nothing, as free accepts null.
  std::free(message.obj);
  std::free(message.obj2);
  message.obj = nullptr;
  message.obj2 = nullptr;
}

// Runs one message from start to end under policy_mutex, so two handlers never overlap. The mutex
// is not recursive: a handler that called this method again on the same policy would block itself.
// `accepts` names the codes the policy takes; a null one refuses everything.
void ConvProcessPolicy::DispatchMessage(EasyMessage& message, const char* tag,
                                        bool (*accepts)(int32_t code)) {
  std::lock_guard<std::mutex> lock(policy_mutex);
  // Reset before anything can return, so a dropped message leaves 0 and not the result of the
  // message before it.
  command_result = 0;
  const int32_t code = message.what;
  if (accepts == nullptr || !accepts(code)) {
    RZ_LOGW(tag, "%soccur unknown msg[%d]", LineHandle(), code);
    DropMessage(message);
    return;
  }
  const char* name = LogNameOf(code);
  if (name != nullptr) {
    if (code == MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK) {
      RZ_LOGD(tag, "%sHandleMessage[CONVERSATION POLICY %s] with %s", LineHandle(), name,
              message.str.c_str());
    } else {
      RZ_LOGD(tag, "%sHandleMessage[CONVERSATION POLICY %s]", LineHandle(), name);
    }
  }
  int result = 0;
  // From here the payload belongs to the handler: nothing frees it after the call. A handler that
  // replaces one of the freeing hooks below must release the blocks itself, while the bytes behind
  // audio codes stay the sender's.
  switch (code) {
    case MSG_POLICY_CMD_DESTROY:
      message.param1 = 0;
      result = HandlePolicyCmdDestroy(message);
      break;
    case MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP:
      result = HandlePolicyCmdOnVoiceStartKwsAsleep(message);
      break;
    case MSG_POLICY_CMD_VOICE_START_KWS_AWAKE:
      result = HandlePolicyCmdOnVoiceStartKwsAwake(message);
      break;
    case MSG_POLICY_CMD_VOICE_END_KWS_ASLEEP:
      result = HandlePolicyCmdOnVoiceEndKwsAsleep(message);
      break;
    case MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE:
      result = HandlePolicyCmdOnVoiceTimeoutKwsAwake(message);
      break;
    case MSG_POLICY_CMD_VOICE_INTERRUPT_WHEN_RESPONDING:
      result = HandlePolicyCmdOnVoiceInterruptWhenResponding(message);
      break;
    case MSG_POLICY_CMD_VOICE_START: result = HandlePolicyCmdOnVoiceStart(message); break;
    case MSG_POLICY_CMD_VOICE_END: result = HandlePolicyCmdOnVoiceEnd(message); break;
    case MSG_POLICY_CMD_VOICE_TIMEOUT: result = HandlePolicyCmdOnVoiceTimeout(message); break;
    case MSG_POLICY_CMD_KWS_SPOTTED: result = HandlePolicyCmdOnKwsSpotted(message); break;
    case MSG_POLICY_CMD_KWS_TRUSTED: result = HandlePolicyCmdOnKwsTrusted(message); break;
    case MSG_POLICY_CMD_KWS_PROACTIVE_END:
      result = HandlePolicyCmdOnKwsProactiveEnd(message);
      break;
    case MSG_POLICY_CMD_KWS_END: result = HandlePolicyCmdOnKwsEnd(message); break;
    case MSG_POLICY_CMD_PUSH_DATA: result = HandlePolicyCmdPushData(message); break;
    case MSG_POLICY_CMD_UPDATE_AUDIO: result = UpdateAudio(message); break;
    case MSG_POLICY_CMD_PUSH_DATA_TO_ORV: result = HandlePolicyCmdPushDataToORV(message); break;
    case MSG_POLICY_CMD_SEND_HUMAN_SPEECH: result = SendHumanSpeech(message); break;
    case MSG_POLICY_CMD_STOP_HUMAN_SPEECH: result = StopHumanSpeech(message); break;
    case MSG_POLICY_CMD_CANCEL_HUMAN_SPEECH: result = CancelHumanSpeech(message); break;
    case MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK: result = SendHumanRequestToSpeak(message); break;
    case MSG_POLICY_CMD_HUMAN_LISTENING_STARTED: result = SendHumanListeningStarted(message); break;
    case MSG_POLICY_CMD_HUMAN_LISTENING_ENDED: result = SendHumanListeningEnded(message); break;
    case MSG_POLICY_CMD_AVATAR_STATE_CHANGED: result = SendAvatarStateChanged(message); break;
    case MSG_POLICY_CMD_CONTINUE_ACTION: result = ContinueAction(message); break;
    // Reached by a code that `accepts` lets through but no case handles. No handler has taken the
    // payload, so it is freed here, and command_result stays 0.
    default:
      RZ_LOGW(tag, "%soccur unknown msg[%d]", LineHandle(), code);
      DropMessage(message);
      return;
  }
  command_result = result;
  if (code == MSG_POLICY_CMD_DESTROY) {
    {
      // The flag changes under the mutex that WaitDestroyed waits with, so the wake-up cannot fall
      // between its test and its sleep. It is set whatever the handler returned, so a failed
      // destroy also releases the waiter.
      std::lock_guard<std::mutex> destroy_lock(destroy_mutex_);
      destroy_handled_ = true;
    }
    destroy_cv_.notify_all();
    if (engine != nullptr && engine->policy_thread != nullptr) {
      // A request without a Join, since this code may be running on that very thread, which could
      // not wait for itself.
      engine->policy_thread->RequestExit();
    }
  }
  // The detector and spotter notices write no "done" line.
  const bool notice =
      code >= MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP && code <= MSG_POLICY_CMD_KWS_END;
  // Notices are told by range, so a code inserted between MSG_POLICY_CMD_VOICE_START_KWS_ASLEEP
  // and MSG_POLICY_CMD_KWS_END loses its "done" line as well.
  if (name != nullptr && !notice) {
    // The closing line says CHANGE where the opening one says CHANGED, so it cannot use the words
    // from LogNameOf.
    if (code == MSG_POLICY_CMD_AVATAR_STATE_CHANGED) {
      RZ_LOGD(tag, "%sHandleMessage[CONVERSATION POLICY AVATAR STATE CHANGE] done", LineHandle());
    } else {
      RZ_LOGD(tag, "%sHandleMessage[CONVERSATION POLICY %s] done", LineHandle(), name);
    }
  }
}

// True once a destroy command has been handled, false when the time runs out first. A wait that
// starts after the destroy finds the flag set and returns at once; testing the flag also keeps a
// spurious wake-up from counting as success.
bool ConvProcessPolicy::WaitDestroyed(int timeout_ms) {
  std::unique_lock<std::mutex> lock(destroy_mutex_);
  return destroy_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return destroy_handled_; });
}

// The order matters: the callback thread's looper is published and the layer initialised before
// the protocol, a source of events, is set up. A thread that does not start is logged and the
// set-up goes on. The result is 0 in each case, so whether a protocol came into being has to be
// asked of engine->protocol.
int ConvProcessPolicy::InitCallbackAndProtocol(const char* tag,
                                               void (*sink)(ConvEvent* event, void* user),
                                               InitLine init_line) {
  if (callback_thread->Start(callback_thread) == 0) {
    std::atomic_store(&callback_looper, callback_thread->GetLooper());
  } else {
    RZ_LOGE(tag, "[%p] abs callback thread start failed.", handle);
  }
  callback_layer->Init();
  if (init_line == InitLine::kOrvAudioConversation) {
    RZ_LOGD(tag, "[%p] init ORV audio conversation", handle);
  } else if (init_line == InitLine::kInteractionProtocol) {
    RZ_LOGD(tag, "[%p] init interaction protocol", handle);
  }
  if (engine != nullptr) {
    ProtocolEventCallback callback;
    callback.fn = sink;
    // The sink gets the engine as its user pointer, not this policy, and must cast it back
    // accordingly.
    callback.user = engine;
    engine->protocol.Init(callback, engine->config.orv_config, engine);
  }
  return 0;
}

int ConvProcessPolicy::HandlePolicyCmdDestroy(EasyMessage& message) {
  (void)message;
  const bool stopping = session_state.load(std::memory_order_acquire) == kStateConversationStopping;
  // A conversation the host was told of ends with one completion, also when
  // a failure or a close by the service ended it first.
  const bool uncompleted = connection_told_ && !completion_told_;
  // A conversation that was announced as connected and then failed has stopping false,
  // connection_told_ true and completion_told_ false, so it still gets its completion. One that
  // was never announced, or is already completed, ends here in silence unless a stop is under way.
  if (!stopping && !uncompleted) return 0;
  RZ_LOGV(kTag, "[%p] HandlePolicyCmdDestroy callback kConversationCompleted ->", handle);
  // Only a stop in progress moves on to Stopped; a conversation that ended otherwise keeps the
  // state it ended in.
  if (stopping) session_state.store(kStateConversationStopped, std::memory_order_release);
  // The service's own Stopped is not passed on once the protocol stopped, so
  // the host learns of the closed connection here, before the completion;
  // a Stopped already on its way tells it only once.
  ConvEvent event(ConvEvent::kConversationCompleted);
  TellEnding(&event, "HandlePolicyCmdDestroy", __LINE__);
  RZ_LOGV(kTag, "[%p] HandlePolicyCmdDestroy callback kConversationCompleted done", handle);
  return 0;
}

int ConvProcessPolicy::EnableMonologue() {
  monologue = true;
  return 0;
}

int ConvProcessPolicy::DisableMonologue() {
  monologue = false;
  return 0;
}

// Hooks whose base does nothing.
int ConvProcessPolicy::HandlePolicyCmdOnVoiceStartKwsAsleep(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnVoiceStartKwsAwake(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnVoiceEndKwsAsleep(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnVoiceTimeoutKwsAwake(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnVoiceInterruptWhenResponding(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnVoiceStart(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnVoiceEnd(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnVoiceTimeout(EasyMessage&) { return 0; }
// Does no work with the keyword but must still free its blocks, since DispatchMessage leaves them
// to the handler.
int ConvProcessPolicy::HandlePolicyCmdOnKwsSpotted(EasyMessage& message) {
  DropMessage(message);  // keyword blocks belong to the receiver
  return 0;
}
int ConvProcessPolicy::HandlePolicyCmdOnKwsTrusted(EasyMessage& message) {
  DropMessage(message);
  return 0;
}
int ConvProcessPolicy::HandlePolicyCmdOnKwsProactiveEnd(EasyMessage&) { return 0; }
int ConvProcessPolicy::HandlePolicyCmdOnKwsEnd(EasyMessage&) { return 0; }
int ConvProcessPolicy::ReturnToKwsListening(EasyMessage&) { return 0; }
int ConvProcessPolicy::StartHumanSpeechWithEvent(EasyMessage&) { return 0; }
// Frees `obj` although the hook ignores it, and nulls it so that a later DropMessage cannot free
// it twice. The three other hooks below that free `obj` follow the same rule.
int ConvProcessPolicy::UpdateLocalModules(EasyMessage& message) {
  std::free(message.obj);
  message.obj = nullptr;
  return 0;
}
int ConvProcessPolicy::GetResponseFromUser(EasyMessage& message) {
  std::free(message.obj);
  message.obj = nullptr;
  return 0;
}
int ConvProcessPolicy::ContinueAction(EasyMessage&) { return 0; }
int ConvProcessPolicy::TriggerVadStartManually(EasyMessage& message) {
  std::free(message.obj);
  message.obj = nullptr;
  return 0;
}
int ConvProcessPolicy::TriggerVadEndManually(EasyMessage& message) {
  std::free(message.obj);
  message.obj = nullptr;
  return 0;
}
int ConvProcessPolicy::HandleKeywordTrusted(EasyMessage&) { return 0; }
int ConvProcessPolicy::RestartVadEngine(EasyMessage&) { return 0; }
void ConvProcessPolicy::PostProcessEvent(ConvEvent*) {}
void ConvProcessPolicy::UpdateSpeechContentFinished(ConvEvent*) {}

// A negative argument asks for the current state, which is read once so that the name and the
// warning speak of the same value. With session_state at 2, -1 gives
// "kStateConversationConnected"; 14 lies past the table, so it logs a warning and gives "Unknown".
std::string ConvProcessPolicy::GetSessionStateString(int state) {
  const int value = state < 0 ? session_state.load() : state;
  const char* name = NameOf(kSessionStateNames, value);
  if (name == nullptr) RZ_LOGW(kTag, "[%p] get invalid session state:%d", handle, value);
  return name != nullptr ? name : "Unknown";
}
// Follows the same rule with the four dialog names: 1 gives "Listening", 4 gives "Unknown".
std::string ConvProcessPolicy::GetDialogStateString(int state) {
  const int value = state < 0 ? dialog_state.load() : state;
  const char* name = NameOf(kDialogStateNames, value);
  if (name == nullptr) RZ_LOGW(kTag, "[%p] get invalid dialog state:%d", handle, value);
  return name != nullptr ? name : "Unknown";
}
std::string ConvProcessPolicy::GetSpeechStateString(int state) {
  const int value = state < 0 ? speech_state.load() : state;
  const char* name = NameOf(kSpeechStateNames, value);
  if (name == nullptr) RZ_LOGW(kTag, "[%p] get invalid speech state:%d", handle, value);
  return name != nullptr ? name : "Unknown";
}
// Reads its own state but shares the speech names, so both states must use the same numbering, 0
// to 4.
std::string ConvProcessPolicy::GetSubSpeechStateString(int state) {
  const int value = state < 0 ? sub_speech_state.load() : state;
  const char* name = NameOf(kSpeechStateNames, value);
  if (name == nullptr) RZ_LOGW(kTag, "[%p] get invalid speech state:%d", handle, value);
  return name != nullptr ? name : "Unknown";
}

}  // namespace redezur
