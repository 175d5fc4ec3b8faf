/*
 * Carries out the engine's queued messages one at a time on the engine's thread. HandleMessage
 * checks the code, lets Work route it to the policy, the protocol or one of the local Handle
 * methods, frees the leftover payload and then hands the result to Answer, which the poster may be
 * waiting for. HandleInit brings up the audio, policy and callback workers in that order, and
 * HandleDestroy takes them down in the same order, so the callback worker can still deliver events
 * while the others end. The methods share the state held by ConvEngine, above all its policy,
 * whose session_state and initialized flag follow the outcome of INIT, CONNECT, START and DESTROY.
 */
#include "engine/conversation/conv_engine_handler.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/callback_abs_layer.h"
#include "engine/conversation/conv_engine.h"
#include "engine/conversation/conv_engine_codes.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "redezur/log.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr const char* kTag = "ConvEngineHandler";

// The name in a code's entry and exit lines; null: not logged this way.
const char* LogNameOf(int32_t code) {
  switch (code) {
    case MSG_CONV_CMD_INIT: return "INIT";
    case MSG_CONV_CMD_DESTROY: return "DESTROY";
    case MSG_CONV_CMD_CONNECT: return "CONNECT";
    case MSG_CONV_CMD_START: return "START";
    case MSG_CONV_CMD_STOP: return "STOP";
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH: return "SEND HUMAN SPEECH";
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH: return "STOP HUMAN SPEECH";
    case MSG_CONV_CMD_CANCEL_HUMAN_SPEECH: return "CANCEL HUMAN SPEECH";
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK: return "HUMAN REQUEST TO SPEAK";
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED: return "HUMAN LISTENING STARTED";
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return "HUMAN LISTENING ENDED";
    case MSG_CONV_CMD_REQUEST_TO_RESPOND: return "REQUEST TO RESPOND";
    case MSG_CONV_CMD_CONTINUE_ACTION: return "CONTINUE ACTION";
    case MSG_CONV_CMD_VOICE_DETECTED_BEGIN: return "VOICE DETECTED BEGIN";
    case MSG_CONV_CMD_VOICE_DETECTED_END: return "VOICE DETECTED END";
    case MSG_CONV_CMD_KEYWORD_TRUSTED: return "KEYWORD TRUSTED";
    case MSG_CONV_CMD_RETURN_TO_KWS_LISTENING: return "RETURN TO KWS LISTENING";
    // UPDATE_LOCAL_MODULES, GET_RESPONSE_FROM_USER and SET_MONOLOGUE_MODE end up here because Work
    // writes their log lines itself. Callers have to handle the null, as HandleException does by
    // printing "-".
    default: return nullptr;
  }
}

// Starts a worker thread and takes its looper; false when either fails.
bool StartWorker(const std::shared_ptr<HandlerThread>& thread,
                 std::shared_ptr<EasyLooper>* looper) {
  if (thread == nullptr || thread->Start(thread) != 0) return false;
  *looper = thread->GetLooper();
  // A false from this line leaves the thread started but without a looper, so the caller still has
  // to stop it; HandleInit does that through StopWorkerThreads.
  return *looper != nullptr;
}

// Only asks the thread to leave and does not wait for it. The exit request comes before the wake,
// so that a looper roused from its sleep finds the request already made.
void RequestStop(const std::shared_ptr<HandlerThread>& thread,
                 const std::shared_ptr<EasyLooper>& looper) {
  if (thread == nullptr || !thread->IsRunning()) return;
  thread->RequestExit();
  if (looper != nullptr) looper->Wake();
}

// Blocks without a time-out, so the worker must have been told to leave first, either by its
// release message or by RequestExit once the wait for that release has run out.
void JoinIfRunning(const std::shared_ptr<HandlerThread>& thread) {
  if (thread != nullptr && thread->IsRunning()) thread->Join();
}

}  // namespace

// The handle is kept apart from the engine pointer so that log lines can still name the engine
// after engine_ has been cleared, as the destructor's last line does.
ConvEngineHandler::ConvEngineHandler(ConvEngine* engine)
    : engine_(engine), handle_(engine != nullptr ? engine->handle : nullptr) {}

ConvEngineHandler::~ConvEngineHandler() {
  RZ_LOGD(kTag, "[%p] ConvEngineHandler destructor", handle_);
  engine_ = nullptr;
  RZ_LOGD(kTag, "[%p] ConvEngineHandler destructor done", handle_);
}

// Payloads are released with free, so posters have to allocate them with malloc or its relatives.
// An operation that keeps a payload must set the message's pointer to null, or the buffer is freed
// under it. Clearing both pointers here makes a second drop of the same message harmless, since
// free accepts null.
void ConvEngineHandler::DropMessage(EasyMessage& message) {
  std::free(message.obj);
  std::free(message.obj2);
  message.obj = nullptr;
  message.obj2 = nullptr;
}

void ConvEngineHandler::HandleMessage(EasyMessage& message) {
  // The atomic pointer is read once into a local, so the null check and the later uses refer to
  // the same value.
  ConvEngine* engine = engine_;
  if (engine == nullptr) {
    RZ_LOGE(kTag, "conv_engine has destroyed with msg[%d]!!!", message.what);
    DropMessage(message);
    return;
  }
  // The work runs without the wait mutex, so a caller whose wait runs out
  // returns at its bound even while this message is still being handled.
  const int32_t code = message.what;
  // A code outside 0 to 27 has no answer slot, so the message is dropped without calling Answer.
  if (code < MSG_CONV_CMD_INIT || code > MSG_CONV_CMD_SET_MONOLOGUE_MODE) {
    RZ_LOGW(kTag, "[%p] occur unknown msg[%d]", handle_, code);
    DropMessage(message);
    return;
  }
  // Lowered before the audio is read, so that audio written from now on
  // gets a message of its own.
  if (code == MSG_CONV_CMD_UPDATE_AUDIO_DATA) engine->pending_audio_posts.fetch_sub(1);
  // One message lowers its counter by one, so the count stays balanced only if the poster raises
  // it by one for each message it queues.
  if (code == MSG_CONV_CMD_UPDATE_REF_DATA) engine->pending_ref_posts.fetch_sub(1);
  const char* name = LogNameOf(code);
  if (name != nullptr) RZ_LOGD(kTag, "[%p] HandleMessage[AUDIO CONVERSATION %s]", handle_, name);
  const int answer = Work(message);
  // Whatever payload the policy operation did not take over is freed here.
  DropMessage(message);
  // The payload pointers are null by now, so Answer can rely only on the message's other fields,
  // such as its code.
  engine->Answer(message, answer);
  // INIT gets no exit line here because HandleInit logs its own outcome.
  if (name != nullptr && code != MSG_CONV_CMD_INIT) {
    RZ_LOGD(kTag, "[%p] HandleMessage[AUDIO CONVERSATION %s] done", handle_, name);
  }
  // This code runs on the thread being ended, so it can request the exit but cannot join. The
  // request follows Answer, so the poster of DESTROY has its result before the loop winds down.
  if (code == MSG_CONV_CMD_DESTROY && engine->engine_thread != nullptr) {
    engine->engine_thread->RequestExit();
  }
}

// Stands in for the normal answer when handling a message failed. A waiting poster gets
// kInvalidState instead of sitting out its time-out, and the policy, if there is one, is triggered
// with an event carrying the error text.
void ConvEngineHandler::HandleException(EasyMessage& message, const char* what) {
  ConvEngine* engine = engine_;
  if (engine == nullptr) return;
  const char* name = LogNameOf(message.what);
  RZ_LOGE(kTag, "[%p] HandleMessage[%s] failed: %s", handle_, name != nullptr ? name : "-", what);
  engine->Answer(message, kInvalidState);
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  if (policy != nullptr) {
    // A what of "bad value", for instance, becomes the text "Internal error: bad value".
    const ConvEvent event(std::string(), std::string("Internal error: ") + what, kInvalidState);
    policy->Trigger(&event, "HandleMessage", __LINE__);
  }
  // A DESTROY that failed part way still has to end the engine thread, just as a completed one
  // does.
  if (message.what == MSG_CONV_CMD_DESTROY && engine->engine_thread != nullptr) {
    engine->engine_thread->RequestExit();
  }
}

int ConvEngineHandler::Work(EasyMessage& message) {
  ConvEngine* engine = engine_;
  // The local shared pointer keeps the policy alive until the operation returns, even if the
  // engine's own pointer is reset meanwhile.
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  const int32_t code = message.what;
  // DESTROY is let through because HandleDestroy checks for a missing policy itself.
  // HandleConnect, HandleStart and the audio handlers use engine->policy unchecked and depend on
  // this test.
  if (policy == nullptr && code != MSG_CONV_CMD_DESTROY) return kNotInitialized;
  switch (code) {
    case MSG_CONV_CMD_INIT: return HandleInit();
    case MSG_CONV_CMD_DESTROY: return HandleDestroy(message);
    case MSG_CONV_CMD_CONNECT: return HandleConnect();
    case MSG_CONV_CMD_START: return HandleStart();
    case MSG_CONV_CMD_STOP: return HandleStop();
    case MSG_CONV_CMD_SEND_HUMAN_SPEECH: return policy->SendHumanSpeech(message);
    case MSG_CONV_CMD_STOP_HUMAN_SPEECH: return policy->StopHumanSpeech(message);
    case MSG_CONV_CMD_CANCEL_HUMAN_SPEECH: return policy->CancelHumanSpeech(message);
    case MSG_CONV_CMD_HUMAN_REQUEST_TO_SPEAK: return policy->SendHumanRequestToSpeak(message);
    case MSG_CONV_CMD_HUMAN_LISTENING_STARTED: return policy->SendHumanListeningStarted(message);
    case MSG_CONV_CMD_HUMAN_LISTENING_ENDED: return HandleListeningEnded(message);
    case MSG_CONV_CMD_UPDATE_AUDIO_DATA: return HandleUpdateAudio(message);
    case MSG_CONV_CMD_UPDATE_REF_DATA: return HandleUpdateRef(message);
    case MSG_CONV_CMD_AVATAR_STATE_CHANGED: return policy->SendAvatarStateChanged(message);
    case MSG_CONV_CMD_UPDATE_ORV_PARAMETERS: return policy->UpdateExtendParams(message);
    case MSG_CONV_CMD_UPDATE_CUSTOM_ORV_PARAMETERS: return policy->UpdateCustomParams(message);
    case MSG_CONV_CMD_UPDATE_INFO: return policy->UpdateInfo(message);
    case MSG_CONV_CMD_UPDATE_CUSTOM_MESSAGE: return policy->SendCustomMessage(message);
    case MSG_CONV_CMD_REQUEST_TO_RESPOND: return policy->SendRequestToRespond(message);
    case MSG_CONV_CMD_UPDATE_LOCAL_MODULES: {
      RZ_LOGV(kTag, "[%p] HandleMessage[UPDATE LOCAL MODEULS]", handle_);
      const int answer = policy->UpdateLocalModules(message);
      RZ_LOGV(kTag, "[%p] HandleMessage[UPDATE LOCAL MODEULS] done", handle_);
      return answer;
    }
    case MSG_CONV_CMD_PULL_OUT_HEADPHONES: return HandlePullOutHeadphones();
    case MSG_CONV_CMD_CONTINUE_ACTION: return HandleContinue();
    case MSG_CONV_CMD_VOICE_DETECTED_BEGIN: return policy->TriggerVadStartManually(message);
    case MSG_CONV_CMD_VOICE_DETECTED_END: return policy->TriggerVadEndManually(message);
    case MSG_CONV_CMD_KEYWORD_TRUSTED: {
      // The VAD engine is restarted only when the keyword step returned 0. The answer is that of
      // the last step run, so a keyword failure is reported as it is.
      int answer = policy->HandleKeywordTrusted(message);
      if (answer == 0) answer = policy->RestartVadEngine(message);
      return answer;
    }
    case MSG_CONV_CMD_RETURN_TO_KWS_LISTENING: return policy->ReturnToKwsListening(message);
    case MSG_CONV_CMD_GET_RESPONSE_FROM_USER: {
      // Copying and masking the text is skipped unless debug lines are wanted. The payload is read
      // as a null-terminated string, with a null pointer taken as empty text, and credentials are
      // masked before anything is logged.
      if (logsdk::Log::IsLoggable(logsdk::Log::kDebug)) {
        const std::string text = config_json::MaskCredentialsInText(
            message.obj != nullptr ? static_cast<const char*>(message.obj) : "");
        RZ_LOGD(kTag, "[%p] HandleMessage[AUDIO CONVERSATION GET RESPONSE FROM USER] %s", handle_,
                text.c_str());
      }
      const int answer = policy->GetResponseFromUser(message);
      RZ_LOGD(kTag, "[%p] HandleMessage[AUDIO CONVERSATION GET RESPONSE FROM USER] done", handle_);
      return answer;
    }
    case MSG_CONV_CMD_SET_MONOLOGUE_MODE: {
      const int mode = message.param1;
      RZ_LOGD(kTag, "[%p] HandleMessage[AUDIO CONVERSATION SET MONOLOGUE %d]", handle_, mode);
      // Only 1 turns monologue on; 0, 2 or any other value turns it off.
      const int answer = mode == 1 ? policy->EnableMonologue() : policy->DisableMonologue();
      RZ_LOGD(kTag, "[%p] HandleMessage[AUDIO CONVERSATION SET MONOLOGUE %d] done", handle_, mode);
      return answer;
    }
    // The codes that HandleMessage lets through all have a case above. A code added inside the
    // range without one would end here and be answered 0, which callers read as success.
    default: return 0;
  }
}

// Clean-up for an INIT that failed at any stage: RequestStop skips workers that are missing or not
// running, so it doesn't matter how far the start got. Nothing is joined here.
void ConvEngineHandler::StopWorkerThreads() {
  ConvEngine* engine = engine_;
  RequestStop(engine->audio_thread, engine->audio_looper);
  RequestStop(engine->policy_thread, engine->policy_looper);
  if (engine->policy != nullptr) {
    RequestStop(engine->policy->callback_thread, engine->policy->callback_looper);
  }
  // The engine thread is the one running this line, so it is awake and needs no Wake call.
  if (engine->engine_thread != nullptr) engine->engine_thread->RequestExit();
}

// Each stage needs the ones before it, and a fatal failure stops the threads started so far and
// returns at once. The policy counts as initialized only after the last stage, the audio engine,
// has returned 0.
int ConvEngineHandler::HandleInit() {
  ConvEngine* engine = engine_;
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  RZ_LOGD(kTag, "[%p] init with file path:%s, save path:%s, log level:%d", handle_,
          engine->config.GetWorkspace().c_str(), engine->config.GetDebugPath().c_str(),
          engine->config.GetLogLevel());
  // A worker that did not start must fail INIT here: later messages would
  // otherwise be posted to a looper that does not exist.
  if (!StartWorker(engine->audio_thread, &engine->audio_looper)) {
    RZ_LOGE(kTag, "[%p] audio process thread start failed.", handle_);
    StopWorkerThreads();
    return kInitFailed;
  }
  // Rates the rings or the uplink cannot carry fail the connect here, before
  // anything reaches the service (the handler's line names the rate).
  const int rings = engine->audio_handler->InitRingBuffers();
  if (rings != 0) {
    RZ_LOGE(kTag, "[%p] audio ring buffers init failed:%d", handle_, rings);
    StopWorkerThreads();
    // The ring buffers' own code is passed up instead of kInitFailed, so the poster can tell this
    // failure from a thread that did not start.
    return rings;
  }
  if (!StartWorker(engine->policy_thread, &engine->policy_looper)) {
    RZ_LOGE(kTag, "[%p] conv policy thread start failed.", handle_);
    StopWorkerThreads();
    return kInitFailed;
  }
  policy->Init();
  // The outcome of policy->Init() is read from the looper it leaves behind; with a null looper,
  // events would have no thread to be delivered on.
  if (policy->callback_looper == nullptr) {
    RZ_LOGE(kTag, "[%p] abs callback thread start failed.", handle_);
    StopWorkerThreads();
    return kInitFailed;
  }
  // The codecs are created only in websocket mode, the same condition under which HandleStart
  // restarts the encoder. A decoder failure is logged and INIT goes on, while an encoder failure
  // ends it.
  if (engine->config.GetChainMode() == kChainModeWebsocket) {
    const OrvConfig& orv = engine->config.orv_config;
    int error_code = 0;
    int ret = engine->decoder.TryCreateAudioDecoder(orv.GetOutboundFormat(), 1,
                                                    orv.GetOutboundSampleRate(), &error_code);
    if (ret != 0) {
      RZ_LOGE(kTag, "[%p] audio decoder create with ret:%d, err_code:%d", handle_, ret, error_code);
    }
    // Cleared so that the encoder's log line can't show a code left over from the decoder.
    error_code = 0;
    ret =
        engine->encoder.TryCreateAudioEncoder(orv.GetFormat(), 1, orv.GetSampleRate(), &error_code);
    if (ret != 0) {
      RZ_LOGE(kTag, "[%p] audio encoder create with ret:%d, err_code:%d", handle_, ret, error_code);
      // Without its encoder no speech of the conversation could reach the
      // service: the connect fails rather than reporting success.
      policy->initialized = false;
      StopWorkerThreads();
      return kInitFailed;
    }
  }
  RZ_LOGI(kTag, "[%p] audio engine init with workspace:%s, debug_path:%s", handle_,
          engine->config.GetWorkspace().c_str(), engine->config.GetDebugPath().c_str());
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  // A missing audio engine is treated like one that failed to initialize, so the branch below
  // stops the workers in both cases.
  const int answer = audio != nullptr ? audio->Initialize() : kInitFailed;
  RZ_LOGI(kTag, "[%p] audio engine init with ret:%d", handle_, answer);
  if (answer == 0) {
    RZ_LOGV(kTag, "[%p] audio engine init done", handle_);
    policy->initialized = true;
  } else {
    policy->initialized = false;
    StopWorkerThreads();
  }
  return answer;
}

// Order matters here: the audio engine is stopped first, then the codecs and the protocol
// connection go, and only then the three workers. Pointers that may be missing are checked as they
// are used, because DESTROY also runs without a policy.
int ConvEngineHandler::HandleDestroy(EasyMessage& message) {
  ConvEngine* engine = engine_;
  // Overwrites whatever the poster sent, so protocol.Release below is called with false and the
  // log shows force(0).
  message.param1 = 0;
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  RZ_LOGI(kTag, "[%p] Force cancel audio engine and then release", handle_);
  if (audio != nullptr) audio->StopEnginesForDestroy();
  RZ_LOGI(kTag, "[%p] AudioEngine uninitialize", handle_);
  if (audio != nullptr) audio->Uninitialize();
  if (policy != nullptr) policy->initialized = false;
  RZ_LOGI(kTag, "[%p] AudioEngine uninitialize done.", handle_);
  engine->decoder.DestroyAudioDecoder();
  engine->encoder.DestroyAudioEncoder();

  RZ_LOGI(kTag, "[%p] Release orv audio conversation with force(%d)", handle_, message.param1);
  engine->protocol.Release(message.param1 != 0);
  RZ_LOGI(kTag, "[%p] Release orv audio conversation done", handle_);
  if (policy != nullptr) policy->connection_state = 0;

  std::shared_ptr<AudioProcessHandler> audio_handler = engine->audio_handler;
  std::shared_ptr<EasyLooper> audio_looper = engine->audio_looper;
  if (audio_handler != nullptr && audio_looper != nullptr) {
    // The backlog is removed first so that RELEASE is next in line and the 1000 ms bound isn't
    // spent on queued audio work.
    audio_looper->RemoveMessages(audio_handler, -1);
    audio_looper->SendMessage(audio_handler,
                              EasyMessage(AudioProcessHandler::MSG_AUDIO_CMD_RELEASE));
    if (!audio_handler->WaitReleased(kAudioReleaseWaitMs)) {
      // A time-out doesn't skip the join below; the exit request is what lets the worker leave its
      // loop so that the join can finish.
      engine->audio_thread->RequestExit();
      RZ_LOGW(kTag, "[%p] wait audio process thread release timeout", handle_);
    }
  }
  RZ_LOGI(kTag, "[%p] Wait audio process worker exit", handle_);
  JoinIfRunning(engine->audio_thread);
  RZ_LOGI(kTag, "[%p] Audio process looper exit", handle_);
  // The looper is let go only after the join, when its worker no longer runs on it.
  engine->audio_looper.reset();
  RZ_LOGI(kTag, "[%p] Audio process worker exit", handle_);

  std::shared_ptr<EasyLooper> policy_looper = engine->policy_looper;
  if (policy != nullptr && policy_looper != nullptr) {
    // Same pattern as for the audio worker, except that the policy is itself the handler, so
    // messages are removed and sent under the policy object.
    policy_looper->RemoveMessages(policy, -1);
    policy_looper->SendMessage(policy, EasyMessage(MSG_POLICY_CMD_DESTROY));
    if (!policy->WaitDestroyed(kPolicyReleaseWaitMs)) {
      engine->policy_thread->RequestExit();
      RZ_LOGW(kTag, "[%p] wait conv policy thread release timeout", handle_);
    }
  }
  RZ_LOGI(kTag, "[%p] Wait conversation policy worker exiting ...", handle_);
  JoinIfRunning(engine->policy_thread);
  RZ_LOGI(kTag, "[%p] Conversation policy worker exited.", handle_);
  engine->policy_looper.reset();
  RZ_LOGI(kTag, "[%p] Conversation policy looper exited.", handle_);

  if (policy != nullptr) {
    std::shared_ptr<CallbackAbsLayer> layer = policy->callback_layer;
    // Pairs with the atomic_store after the join: a thread that loads this pointer atomically gets
    // either the looper or null, and its copy keeps the looper alive while it is used.
    std::shared_ptr<EasyLooper> callback_looper = std::atomic_load(&policy->callback_looper);
    if (layer != nullptr && callback_looper != nullptr) {
      // The events still queued are the host's last ones (the completion of
      // this disconnect among them): RELEASE goes behind them, so they are
      // delivered first, within the same bound.
      callback_looper->SendMessage(layer, EasyMessage(CallbackAbsLayer::MSG_CALLBACK_CMD_RELEASE));
      if (!layer->WaitReleased(kCallbackReleaseWaitMs)) {
        // A host callback held past the bound: what is still queued is
        // dropped (and logged), so the teardown ends with that callback.
        callback_looper->RemoveMessages(layer, -1);
        policy->callback_thread->RequestExit();
        RZ_LOGW(kTag, "[%p] wait abs callback thread release timeout", handle_);
      }
    }
    RZ_LOGD(kTag, "[%p] waiting abs_callback_thread exit.", handle_);
    JoinIfRunning(policy->callback_thread);
    RZ_LOGI(kTag, "[%p] abs callback worker exited.", handle_);
    std::atomic_store(&policy->callback_looper, std::shared_ptr<EasyLooper>());
    RZ_LOGD(kTag, "[%p] abs callback looper exited.", handle_);
    // Set last, after the joins, so idle is not reported from here while a worker is still
    // finishing.
    policy->session_state = kStateConversationIdle;
  }
  // Waits that ran out are logged but don't change the answer.
  return 0;
}

int ConvEngineHandler::HandleConnect() {
  ConvEngine* engine = engine_;
  RZ_LOGI(kTag, "[%p] orv audio conversation connecting to server.", handle_);
  const int answer =
      engine->protocol.Connect(engine->CopyOrvConfig(), engine->config.GetConvMode());
  // The session state moves on only when the protocol returned 0; after a failed connect it stays
  // as it was.
  if (answer == 0) engine->policy->session_state = kStateConversationConnected;
  return answer;
}

int ConvEngineHandler::HandleStart() {
  ConvEngine* engine = engine_;
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  // The four buffers are emptied before the protocol starts, so audio left from an earlier session
  // can't run into the new one. They stay empty even if Start then fails.
  handler->mic.Reset();
  handler->ref.Reset();
  handler->asr.Reset();
  handler->orv.Reset();
  if (engine->config.GetChainMode() == kChainModeWebsocket) {
    engine->encoder.AudioEncoderSoftRestart();
  }
  const int answer = engine->protocol.Start(engine->CopyOrvConfig(), engine->config.GetConvMode());
  if (answer == 0) engine->policy->session_state = kStateConversationStarted;
  RZ_LOGI(kTag, "[%p] interaction protocol start done(%d).", handle_, answer);
  return answer;
}

int ConvEngineHandler::HandleStop() {
  // engine_ is atomic, so the pointer has to be loaded before -> can be used. Unlike CONNECT and
  // START, this leaves session_state untouched and simply passes the protocol's result on.
  const int answer = engine_.load()->protocol.Stop();
  if (answer != 0) RZ_LOGE(kTag, "[%p] int_pro stop failed(%d), force quit.", handle_, answer);
  return answer;
}

int ConvEngineHandler::HandleListeningEnded(EasyMessage& message) {
  ConvEngine* engine = engine_;
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  // Applies only when echo cancellation is on and not done externally. Reference audio still in
  // the ring is pushed through now, before the policy is told that listening has ended, or the
  // tail would be left behind.
  if (engine->config.IsAecEnabled() && !engine->config.IsExternalAecEnabled()) {
    const int filled = handler->ref.GetFilledSize();
    if (filled > 0) {
      RZ_LOGI(kTag, "[%p] remainder %dbytes reference data in ref_ring_buffer.", handle_, filled);
      std::vector<unsigned char> buffer(static_cast<size_t>(filled));
      uint64_t ts = 0;
      const int read = handler->ref.Read(buffer.data(), filled, &ts);
      if (read > 0) {
        EasyMessage push;
        push.param1 = 1;
        // The bytes still belong to the local vector, so this message must not go through
        // DropMessage, and PushRefData must neither free the pointer nor keep it past its return.
        push.obj2 = buffer.data();
        // The size is what Read returned, not what was asked for: with 640 bytes filled and 600
        // read, only 600 are pushed.
        push.size2 = read;
        push.param5 = static_cast<int64_t>(ts);
        handler->PushRefData(push);
      }
    }
  }
  const int answer = policy->SendHumanListeningEnded(message);
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  if (audio != nullptr) audio->AecPlayerEnded();
  {
    // Notifying with the mutex held means that a thread which checked its condition under
    // player_mutex is already waiting when the signal comes, so it can't miss it.
    std::lock_guard<std::mutex> lock(policy->player_mutex);
    policy->player_stopped_cv.notify_all();
  }
  return answer;
}

// Rewraps the message under the policy's own code and calls the policy directly on this thread.
// The copy shares the payload pointer while the original still owns it: clearing copy.obj wouldn't
// stop HandleMessage from freeing the buffer, so the policy has to copy any bytes it wants to
// keep.
int ConvEngineHandler::HandleUpdateAudio(EasyMessage& message) {
  EasyMessage copy(MSG_POLICY_CMD_PUSH_DATA);
  copy.param1 = message.param1;
  copy.param4 = message.param4;
  copy.obj = message.obj;
  copy.size = message.size;
  return engine_.load()->policy->HandlePolicyCmdPushData(copy);
}

// Works like HandleUpdateAudio, with the same payload ownership, but goes to the policy's
// reference path.
int ConvEngineHandler::HandleUpdateRef(EasyMessage& message) {
  EasyMessage copy(MSG_POLICY_CMD_PUSH_REF);
  copy.param1 = message.param1;
  copy.param4 = message.param4;
  copy.obj = message.obj;
  copy.size = message.size;
  return engine_.load()->policy->UpdateRef(copy);
}

int ConvEngineHandler::HandlePullOutHeadphones() {
  std::shared_ptr<AudioEngine> audio = engine_.load()->audio_engine;
  // Without an audio engine there is nothing to adjust, and the answer is 0.
  return audio != nullptr ? audio->AlignApplyScale() : 0;
}

// Hands the action over to the policy thread and returns without waiting, so the 0 says nothing
// about how the action turned out.
int ConvEngineHandler::HandleContinue() {
  ConvEngine* engine = engine_;
  std::shared_ptr<EasyLooper> looper = engine->policy_looper;
  if (looper != nullptr) {
    looper->SendMessage(engine->policy, EasyMessage(MSG_POLICY_CMD_CONTINUE_ACTION));
  }
  return 0;
}

}  // namespace redezur
