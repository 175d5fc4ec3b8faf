// The wake-word policy's speech-state machine: the detector and spotter
// notices and the host's keyword actions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_util.h"
#include "engine/policy/modes/kws_local_event.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

// Runs the wake-word flow as moves between silent, asleep with speech going to the spotter, awake,
// and recognising. The detector's start while silent feeds the "kws" ring to the spotter, the end
// of the keyword makes the policy awake, and the next start moves the kept speech from "asr" to
// "orv" and opens the uplink. Time-outs lead back to silent. After ReturnToKwsListening the
// detector and spotter handlers follow sub_speech_state instead of speech_state. Handlers that
// pause the canceller's output around their ring work must resume it before they return, or audio
// stays held back.
constexpr const char* kTag = "KwsDuplexPolicy";

// The two awake states differ in one respect here: a voice start from kSpeechKwsAwakeNew also
// moves the session to kStateSentenceBegin.
bool IsAwake(int32_t state) { return state == kSpeechKwsAwake || state == kSpeechKwsAwakeNew; }

// A text copied by the listener into a fixed block: read no further than
// the block, whether or not the copy ends in a zero.
std::string BoundedText(const void* block, size_t capacity) {
  // With a capacity of 32, "hi" and its zero give two characters, and a block without a zero gives
  // 32. A capacity of 0 gives an empty text and reads nothing.
  if (block == nullptr) return std::string();
  const char* text = static_cast<const char*>(block);
  return std::string(text, strnlen(text, capacity));
}

}  // namespace

// Has to test the same flag as SetTrackedState, so that a state is looked up where it was stored.
// The manual triggers, RestartVadEngine and HandlePolicyCmdOnVoiceTimeout bypass the pair and use
// speech_state itself.
int32_t MixKwsDuplexProcessPolicy::TrackedState() const {
  return return_to_kws_listening ? sub_speech_state.load() : speech_state.load();
}

void MixKwsDuplexProcessPolicy::SetTrackedState(int32_t state) {
  if (return_to_kws_listening) {
    sub_speech_state = state;
  } else {
    speech_state = state;
  }
}

bool MixKwsDuplexProcessPolicy::HasHostCallback() const {
  // Callers use engine->config right after a true result, so the null test on engine is part of
  // what they depend on.
  return engine != nullptr && engine->event_callback != nullptr;
}

// The caller must have checked engine and audio_handler, and have paused the canceller, which
// would otherwise go on filling "asr" during the move. "orv" is emptied first, so it ends up
// holding this speech alone.
void MixKwsDuplexProcessPolicy::MovePreSpeechFromAsr(const EasyMessage& message, const char* what) {
  std::shared_ptr<AudioProcessHandler> rings = engine->audio_handler;
  rings->orv.Reset();
  rings->orv_encoded.Reset();
  // Widened before the subtraction, so two int stamps far apart cannot overflow. Stamps of 1000
  // and 1600 give a span of 600.
  const int64_t span = static_cast<int64_t>(message.param2) - message.param1;
  // The filled size before the stamp: a frame written in between only
  // keeps a little more of what came before the speech.
  const int filled = rings->asr.GetFilledSize();
  const int ms =
      static_cast<int>(policy_util::PreSpeechMs(span, message.stamp, rings->asr.GetEndTs()));
  // Bounded by what the ring holds: asking more would move nothing at all.
  const int wanted = std::min(rings->asr.BytesForMs(ms), filled & ~1);
  RZ_LOGD(kTag, "[%p] asr_ring_buffer filled %dbytes, should write %dbytes, discard %dbytes first.",
          handle, filled, wanted, filled - wanted);
  if (filled - wanted >= 1) rings->asr.Discard(filled - wanted);
  RZ_LOGD(kTag,
          "[%p] Trigging %s with remainder mic_ringbuf(%dbytes) ref_ringbuf(%dbytes) "
          "asr_ringbuf(%dbytes) orv_ringbuf(%dbytes) orv_encoded_ringbuf(%dbytes)",
          handle, what, rings->mic.GetFilledSize(), rings->ref.GetFilledSize(),
          rings->asr.GetFilledSize(), rings->orv.GetFilledSize(),
          rings->orv_encoded.GetFilledSize());
  // All the ring holds now: the kept part, and a frame the canceller was
  // still passing on when the pause began.
  const int take = rings->asr.GetFilledSize();
  if (take > 0) {
    // The buffer grows but does not shrink, so it may be longer than this move needs: the lines
    // below go by take and read, not by its size.
    if (transfer_buffer_.size() < static_cast<size_t>(take)) transfer_buffer_.resize(take);
    std::memset(transfer_buffer_.data(), 0, static_cast<size_t>(take));
    const int read = rings->asr.Read(transfer_buffer_.data(), take);
    if (read > 0) {
      RZ_LOGD(kTag, "[%p] read %dbytes from asr_ring_buf and write into orv_ringbuf.", handle,
              read);
      const int written = rings->orv.Write(transfer_buffer_.data(), read);
      RZ_LOGD(kTag,
              "[%p] write from %dms to %dms %d(should:%d)bytes in to ringbuffer of ORV when "
              "VAD_START, now orv_ring_buffer filled(%dbytes)",
              handle, message.param1, message.param2, written, wanted, rings->orv.GetFilledSize());
    }
  }
  // Nothing of this speech may stay behind, or the next voice start would move it into "orv"
  // again.
  rings->asr.Reset();
}

// Opens the uplink once per turn. While orv_sending is set it sends nothing and returns the
// previous command_result; ListenAfterWake, or a failure or sentence end from the service, clears
// the flag for the next turn.
int MixKwsDuplexProcessPolicy::SendOwedHumanSpeech(EasyMessage& message) {
  if (orv_sending) {
    RZ_LOGD(kTag, "[%p] current orv_sending_flag_(%s), skip SendHumanSpeech.", handle, "true");
    return command_result;
  }
  RZ_LOGI(kTag, "[%p] In the process of %s to %s, and PLAYER (%d), should send SendHumanSpeech.",
          handle, GetDialogStateString().c_str(), GetDialogStateString(next_dialog_state).c_str(),
          player_state.load());
  command_result = SendHumanSpeech(message);
  orv_sending = true;
  should_send_human_speech = false;
  return command_result;
}

// Speech has begun while the policy sleeps, so it goes to the spotter and not to the service. The
// "kws" ring is cut down to the speech and a little before it. Without rings the session state
// still moves on, but the tracked state does not.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceStartKwsAsleep(EasyMessage& message) {
  std::shared_ptr<AudioProcessHandler> rings = engine != nullptr ? engine->audio_handler : nullptr;
  if (rings == nullptr) {
    session_state = kStateSentenceBegin;
    return 0;
  }
  const int64_t end_ts = rings->kws.GetEndTs();
  RZ_LOGD(kTag,
          "[%p] Trigging VoiceStart when KWS-Asleep with valid data[%dms-%dms(%dms)] and "
          "end_ts(%lldms) in KWS",
          handle, message.param1, message.param2, message.param2 - message.param1,
          static_cast<long long>(end_ts));
  // With nothing kept (the ring was just reset) there is nothing to trim,
  // but the speech still goes on to the spotter: staying asleep here would
  // close every audio path until the dialog changes.
  if (end_ts > 0) {
    const int64_t span = static_cast<int64_t>(message.param2) - message.param1;
    // Audio keeps coming into the ring meanwhile (no pause here): the
    // filled size before the stamp only keeps a little more.
    const int filled = rings->kws.GetFilledSize();
    const int ms =
        static_cast<int>(policy_util::PreSpeechMs(span, message.stamp, rings->kws.GetEndTs()));
    // Keeping no more than is filled means the discard cannot be negative. With 20000 bytes filled
    // and 16000 asked for, 4000 are dropped; with 24000 asked for, nothing is.
    const int keep = std::min(rings->kws.BytesForMs(ms), filled);
    RZ_LOGD(kTag, "[%p] kws_rb filled %dbytes, should write %dbytes, discard %dbytes first.",
            handle, filled, keep, filled - keep);
    if (filled > keep) rings->kws.Discard(filled - keep);
    RZ_LOGD(kTag, "[%p] Trigging VoiceStart when KWS-Asleep with remainder kws_rb(%dbytes)", handle,
            rings->kws.GetFilledSize());
  }
  // The tracked state first: the sentence begin closes the asleep route,
  // and until the awake one opens every gate would refuse the audio.
  SetTrackedState(kSpeechKwsAsleep);
  session_state = kStateSentenceBegin;
  // The kept audio reaches the spotter now: the host may have pushed all it had.
  if (rings != nullptr) rings->PostFeedKwsHeld(engine->audio_looper);
  return 0;
}

// Speech has begun after the keyword and is meant for the service. The order matters: pause, move
// the kept audio, open the uplink, change state, resume, then post the send.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceStartKwsAwake(EasyMessage& message) {
  PauseDataFromAec();
  // param4 carries the speech state at the time of the start. After a wake-up that began in
  // HandlePolicyCmdOnVoiceStartKwsAsleep the session is already at kStateSentenceBegin, so plain
  // kSpeechKwsAwake needs no change here.
  if (message.param4 == kSpeechKwsAwakeNew && HasHostCallback()) {
    session_state = kStateSentenceBegin;
  }
  std::shared_ptr<AudioProcessHandler> rings = engine != nullptr ? engine->audio_handler : nullptr;
  const int64_t end_ts = rings != nullptr ? rings->asr.GetEndTs() : 0;
  RZ_LOGD(kTag, "[%p] Trigging VoiceStart with valid data[%dms-%dms(%dms)] and end_ts(%lldms)",
          handle, message.param1, message.param2, message.param2 - message.param1,
          static_cast<long long>(end_ts));
  // An end stamp of 0 means the ring has no timed audio to move. The uplink is opened all the
  // same, and the speech that follows is sent.
  if (rings != nullptr && end_ts > 0) MovePreSpeechFromAsr(message, "VoiceStart when KWS_AWAKE");
  SendOwedHumanSpeech(message);
  if (engine != nullptr) engine->encoder.AudioEncoderSoftRestart();
  vad_started = true;
  // Changed before the resume, so the first frames let through already find the policy
  // recognising.
  SetTrackedState(kSpeechRecognition);
  ResumeDataFromAec();
  // The moved audio goes out now: the host may have pushed all it had.
  if (rings != nullptr) rings->PostSendHeld(engine->audio_looper);
  return 0;
}

// The speech ended without waking the policy, so it goes back to silent with a fresh detector and
// spotter. The results of the restarts are not passed on: the return value is 0 in every case.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceEndKwsAsleep(EasyMessage&) {
  PauseDataFromAec();
  session_state = kStateConversationStarted;
  SetTrackedState(kSpeechSilent);
  std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
  RZ_LOGD(kTag, "[%p] ready to reset VAD engine (%s) with enable_voice_interrupt_future:%s ->",
          handle, GetSessionStateString().c_str(),
          policy_util::BoolText(enable_voice_interrupt_future));
  const int result = audio != nullptr ? audio->RestartVad(true, false) : 0;
  RZ_LOGD(kTag,
          "[%p] reset VAD engine done, ret:%d, change enable_voice_interrupt_ to %s, and reset "
          "kws_rb and reset KWS engine.",
          handle, result, policy_util::BoolText(enable_voice_interrupt));
  if (audio != nullptr) audio->RestartKws(true);
  // Emptied while audio is paused, so the next voice start does not trim and feed the spotter
  // sound from the speech that has just ended.
  if (engine != nullptr && engine->audio_handler != nullptr) engine->audio_handler->kws.Reset();
  ResumeDataFromAec();
  return 0;
}

// False means nothing was paused, and the caller returns at once. True leaves the canceller
// paused, and the caller has to resume it.
bool MixKwsDuplexProcessPolicy::BeginVoiceTimeout(EasyMessage& message, const char* stage,
                                                  const char* caller, bool awake) {
  if (policy_util::Stopping(session_state) || stopping) {
    RZ_LOGW(kTag, "[%p] %s skip %s", handle, GetSessionStateString().c_str(), caller);
    return false;
  }
  // Delivered before the pause, so time spent on the host's events does not hold audio back.
  if (HasHostCallback()) {
    Json::Value fields(Json::objectValue);
    fields["stage"] = stage;
    fields["dialog_id"] = engine->config.GetDialogId();
    DeliverLocal("VoiceTimeout", true, fields, caller);
    // Uses the same fields as the time-out, so this WaitingForWakeUp carries the stage
    // "kws_awake", not the "kws_asleep" that CallbackKwsStateEventToUser derives for a sleeping
    // policy.
    if (awake) DeliverLocal("WaitingForWakeUp", true, fields, caller);
  }
  PauseDataFromAec();
  // param3 is only logged: both callers restart the detector whatever its value.
  RZ_LOGD(kTag,
          "[%p] voice timeout with %s | %s | %s/%s, and voice_interruption flag is %s, skip flag "
          "is %s, restart VAD and set to SpeechSilent",
          handle, GetDialogStateString().c_str(), GetSessionStateString().c_str(),
          GetSpeechStateString().c_str(), GetSubSpeechStateString().c_str(),
          policy_util::BoolText(enable_voice_interrupt),
          policy_util::BoolText(message.param3 == 1));
  return true;
}

// Nobody spoke in time after the wake-up, so the policy goes back to sleep and the spotter has to
// run again.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceTimeoutKwsAwake(EasyMessage& message) {
  if (!BeginVoiceTimeout(message, "kws_awake", "HandlePolicyCmdOnVoiceTimeoutKwsAwake", true)) {
    return command_result;
  }
  const int32_t tracked = TrackedState();
  // A time-out that finds the policy silent or asleep leaves the state alone, so a late one does
  // not cut off a speech already going to the spotter.
  if (IsAwake(tracked) || tracked == kSpeechRecognition) SetTrackedState(kSpeechSilent);
  std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
  if (audio != nullptr) {
    command_result = audio->RestartVad(true, false);
    // The end of the keyword stopped the spotter, so without this start no further wake word would
    // be heard. Its result replaces that of the detector's restart.
    command_result = audio->StartKws();
  }
  if (engine != nullptr && engine->audio_handler != nullptr) engine->audio_handler->kws.Reset();
  session_state = kStateConversationStarted;
  ResumeDataFromAec();
  return command_result;
}

// The user speaks while already in the recognising state. The speech is moved to "orv" first, and
// then either sent at once or announced with a request to speak, depending on the dialog, the
// player and monologue.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceInterruptWhenResponding(EasyMessage& message) {
  PauseDataFromAec();
  std::shared_ptr<AudioProcessHandler> rings = engine != nullptr ? engine->audio_handler : nullptr;
  const int64_t end_ts = rings != nullptr ? rings->asr.GetEndTs() : -1;
  RZ_LOGD(kTag,
          "[%p] Trigging VoiceInterrupt when recognizing with valid data[%dms-%dms(%dms)] and "
          "end_ts(%lldms)",
          handle, message.param1, message.param2, message.param2 - message.param1,
          static_cast<long long>(end_ts));
  // The default of -1 stands for missing rings. Unlike the voice start, an end stamp of 0 is
  // accepted here, so the old contents of "orv" are cleared in that case too.
  if (rings != nullptr && end_ts >= 0) {
    engine->encoder.AudioEncoderSoftRestart();
    MovePreSpeechFromAsr(message, "VoiceInterrupt when recognizing");
  }
  vad_started = true;
  session_state = kStateSentenceBegin;
  const int dialog = dialog_state.load();
  // The reply is over in all but name: dialog_state still says Responding, but Listening is next
  // and playback has stopped. Nothing is left to interrupt, so the speech is sent without asking.
  if (dialog == kDialogResponding && next_dialog_state == kDialogListening &&
      player_state == kPlayerStopped) {
    RZ_LOGI(kTag,
            "[%p] In the process of RESPONDING to LISTENING, and PLAYER stopped, should send "
            "SendHumanSpeech.",
            handle);
  } else if (!monologue) {
    RZ_LOGI(kTag,
            "[%p] In the process of %s to %s, and PLAYER (%d), should send RequestToSpeak, and "
            "then stop VAD.",
            handle, GetDialogStateString().c_str(), GetDialogStateString(next_dialog_state).c_str(),
            player_state.load());
    message.str = "Speak";
    command_result = SendHumanRequestToSpeak(message);
    // In this branch the speech is not sent yet. The moved audio stays in "orv", orv_sending is
    // left as it was, and the detector is stopped. This path returns early, so it needs its own
    // resume.
    if (engine != nullptr && engine->audio_engine != nullptr) engine->audio_engine->StopVad();
    ResumeDataFromAec();
    return command_result;
  } else {
    RZ_LOGI(kTag,
            "[%p] In the process of %s to %s, and PLAYER (%d) and monologue enabled, should skip "
            "RequestToSpeak and send SendHumanSpeech.",
            handle, GetDialogStateString().c_str(), GetDialogStateString(next_dialog_state).c_str(),
            player_state.load());
  }
  command_result = SendHumanSpeech(message);
  // Marked as sending, so a following SendOwedHumanSpeech does not open the same turn twice.
  orv_sending = true;
  should_send_human_speech = false;
  ResumeDataFromAec();
  if (rings != nullptr) rings->PostSendHeld(engine->audio_looper);
  return command_result;
}

// The time-out of the sleeping stage. It works on speech_state even when sub_speech_state is the
// tracked one, and leaves the spotter and the "kws" ring alone.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnVoiceTimeout(EasyMessage& message) {
  if (!BeginVoiceTimeout(message, "kws_asleep", "HandlePolicyCmdOnVoiceTimeout", false)) {
    return command_result;
  }
  const int32_t speech = speech_state.load();
  if (IsAwake(speech) || speech == kSpeechRecognition) speech_state = kSpeechSilent;
  std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
  // Without an audio engine command_result keeps its earlier value, and that is what is returned.
  if (audio != nullptr) command_result = audio->RestartVad(true, false);
  session_state = kStateConversationStarted;
  ResumeDataFromAec();
  return command_result;
}

// The engine must exist, which callers make sure of through HasHostCallback. The 128 and 32 are
// the sizes of the listener's blocks and have to match what it allocates. The blocks are read but
// not freed.
Json::Value MixKwsDuplexProcessPolicy::KeywordFields(const EasyMessage& message) const {
  Json::Value fields(Json::objectValue);
  fields["dialog_id"] = engine->config.GetDialogId();
  fields["keyword_str"] = BoundedText(message.obj, 128);
  fields["keyword_tag"] = BoundedText(message.obj2, 32);
  fields["keyword_type"] = message.param1;
  fields["keyword_credibility"] = message.param2;
  // The confidence travels as text: "0.75" becomes 0.75, and a text that is not a number becomes
  // 0.
  fields["keyword_confidence"] = std::strtof(message.str.c_str(), nullptr);
  return fields;
}

// Tells the host, records the wake-up for the tracker and frees both blocks. Without a host
// callback the wake-up is not recorded either.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsSpotted(EasyMessage& message) {
  if (!HasHostCallback()) {
    RZ_LOGE(kTag, "[%p] engine listener is null !!!", handle);
  } else {
    const Json::Value fields = KeywordFields(message);
    DeliverLocal("KeywordSpotted", false, fields, "HandlePolicyCmdOnKwsSpotted");
    Json::Value settings;
    {
      // The settings are changed and copied under the lock, and the tracker is called after it is
      // released. wakeup_info is replaced each time, so it names the latest keyword alone.
      std::lock_guard<std::mutex> lock(tracker_mutex_);
      Json::Value wakeup(Json::objectValue);
      wakeup["keyword"] = fields["keyword_str"];
      tracker_settings_["wakeup_info"] = wakeup;
      settings = tracker_settings_;
    }
    event_tracker_->Update(settings, false);
  }
  // Freed on both branches, after the fields have taken their own copies. Freeing a null pointer
  // does nothing, so an absent tag needs no test.
  std::free(message.obj);
  std::free(message.obj2);
  message.obj = nullptr;
  message.obj2 = nullptr;
  return 0;
}

// The tracker is not updated here, so a keyword that is first spotted and then trusted counts as
// one wake-up.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsTrusted(EasyMessage& message) {
  if (!HasHostCallback()) {
    RZ_LOGE(kTag, "[%p] engine listener is null !!!", handle);
  } else {
    DeliverLocal("KeywordTrusted", false, KeywordFields(message), "HandlePolicyCmdOnKwsTrusted");
  }
  std::free(message.obj);
  std::free(message.obj2);
  message.obj = nullptr;
  message.obj2 = nullptr;
  return 0;
}

// Asks for the turn only while the service is thinking or responding. In other dialog states there
// is nothing to cut short, and 0 is returned.
int MixKwsDuplexProcessPolicy::RequestToSpeakWhenResponding() {
  const int dialog = dialog_state.load();
  if (dialog != kDialogResponding && dialog != kDialogThinking) return 0;
  RZ_LOGI(kTag, "[%p] In the process of %s, and PLAYER (%d), should send RequestToSpeak.", handle,
          GetDialogStateString().c_str(), player_state.load());
  EasyMessage request(MSG_POLICY_CMD_HUMAN_REQUEST_TO_SPEAK);
  request.str = "Speak";
  command_result = SendHumanRequestToSpeak(request);
  return command_result;
}

// 0 is also the answer when the spotter is disabled or there is no audio engine, so it does not
// prove that a spotter was stopped.
int MixKwsDuplexProcessPolicy::StopKwsIfEnabled() {
  if (engine == nullptr || !engine->config.IsKwsEnabled()) return 0;
  RZ_LOGD(kTag, "[%p] ready to stop KWS engine (%s) ->", handle, GetSessionStateString().c_str());
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  const int result = audio != nullptr ? audio->StopKws() : 0;
  RZ_LOGD(kTag, "[%p] stop KWS engine done, ret:%d", handle, result);
  return result;
}

int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsProactiveEnd(EasyMessage&) {
  // After a return to keyword listening the service may still be answering, so the wake-up
  // interrupts it. Otherwise the host is told that recognition starts. The tracked state is not
  // changed here.
  if (return_to_kws_listening) {
    RequestToSpeakWhenResponding();
  } else {
    CallbackKwsStateEventToUser("SpeechRecognizing", "kws_awake");
  }
  StopKwsIfEnabled();
  return 0;
}

// The keyword has ended: the spotter stops and the policy becomes awake. The pause comes first,
// and the matching resume is at the end of ListenAfterWake.
int MixKwsDuplexProcessPolicy::HandlePolicyCmdOnKwsEnd(EasyMessage&) {
  PauseDataFromAec();
  const int stopped = StopKwsIfEnabled();
  SetTrackedState(kSpeechKwsAwake);
  if (engine != nullptr && engine->config.IsIndependentKwsMode()) {
    RZ_LOGI(kTag, "[%p] Hold on after KWS ...", handle);
    // Stays set until the host's ContinueAction clears it.
    hold_on_after_kws = true;
  }
  // The spotter's result is what the caller gets unless the detector is restarted. The last
  // argument saves the audio that followed the keyword in the "kws" ring, so a command spoken in
  // the same breath is not lost.
  return ListenAfterWake(engine != nullptr && engine->config.IsVadEnabled(), stopped, true);
}

int MixKwsDuplexProcessPolicy::ReturnToKwsListening(EasyMessage&) {
  // This runs on the engine's thread; the lock of the policy's own hooks
  // keeps it from interleaving with a time-out's restart of the detector
  // and the spotter and its choice of the tracked state.
  std::lock_guard<std::mutex> lock(policy_mutex);
  PauseDataFromAec();
  RZ_LOGD(kTag, "[%p] return to kws listening with %s | %s | %s/%s.", handle,
          GetDialogStateString().c_str(), GetSessionStateString().c_str(),
          GetSpeechStateString().c_str(), GetSubSpeechStateString().c_str());
  std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
  if (audio != nullptr) {
    // This result is overwritten by the spotter's restart on the next line, so command_result ends
    // up telling of the spotter alone.
    command_result = audio->RestartVad(true, true);
    command_result = audio->RestartKws(false);
  }
  if (engine != nullptr && engine->audio_handler != nullptr) engine->audio_handler->kws.Reset();
  // From here on the detector and spotter handlers follow sub_speech_state, which starts out
  // silent, while speech_state keeps what it had.
  return_to_kws_listening = true;
  sub_speech_state = kSpeechSilent;
  // Named outright, because deriving it would look at speech_state, which may still be
  // kSpeechRecognition and would yield SpeechRecognizing.
  CallbackKwsStateEventToUser("WaitingForWakeUp", "vad_asleep");
  ResumeDataFromAec();
  return 0;
}

int MixKwsDuplexProcessPolicy::ContinueAction(EasyMessage&) {
  hold_on_after_kws = false;
  return 0;
}

// Does by hand what the detector's start does, choosing by speech_state. While silent, only the
// states move and the audio supplied is dropped; in kSpeechKwsAsleep nothing changes. The block is
// freed here on every path, so the two helpers must not free it.
int MixKwsDuplexProcessPolicy::TriggerVadStartManually(EasyMessage& message) {
  int result = 0;
  if (engine != nullptr && engine->config.GetConvMode() == kModeMixKwsDuplex) {
    const int32_t speech = speech_state.load();
    if (speech == kSpeechSilent) {
      session_state = kStateSentenceBegin;
      RZ_LOGD(kTag, "[%p] Trigging VoiceStart when KWS-Asleep", handle);
      speech_state = kSpeechKwsAsleep;
    } else if (IsAwake(speech)) {
      // The helper reads param4 to tell the two awake states apart, as the detector's own message
      // would let it.
      message.param4 = speech;
      TriggerVoiceStartWithData(message);
    } else if (speech == kSpeechRecognition) {
      result = TriggerVoiceInterruptWithData(message);
    }
  }
  std::free(message.obj);
  message.obj = nullptr;
  message.size = 0;
  return result;
}

// The caller has checked engine. The supplied block takes the place of the pre-speech that
// MovePreSpeechFromAsr would have moved, so the "asr" ring is emptied without being read.
int MixKwsDuplexProcessPolicy::TriggerVoiceStartWithData(EasyMessage& message) {
  PauseDataFromAec();
  RZ_LOGD(kTag, "[%p] Trigging VoiceStart (%s/%s) with valid %d bytes data.", handle,
          GetSpeechStateString().c_str(), GetSubSpeechStateString().c_str(), message.size);
  if (message.param4 == kSpeechKwsAwakeNew) session_state = kStateSentenceBegin;
  std::shared_ptr<AudioProcessHandler> rings = engine->audio_handler;
  if (rings != nullptr) {
    rings->orv.Reset();
    rings->orv_encoded.Reset();
    RZ_LOGD(kTag,
            "[%p] Trigging VoiceStart when KWS_AWAKE with remainder mic_ringbuf(%dbytes) "
            "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes)",
            handle, rings->mic.GetFilledSize(), rings->ref.GetFilledSize(),
            rings->asr.GetFilledSize());
    // Written before the uplink is opened below, so the speech is already waiting when sending
    // begins.
    if (message.obj != nullptr && message.size > 0) rings->orv.Write(message.obj, message.size);
    rings->asr.Reset();
  }
  SendOwedHumanSpeech(message);
  engine->encoder.AudioEncoderSoftRestart();
  vad_started = true;
  speech_state = kSpeechRecognition;
  ResumeDataFromAec();
  return 0;
}

// Makes the same choice between sending and asking as
// HandlePolicyCmdOnVoiceInterruptWhenResponding, but takes the audio from the message, and neither
// pauses the canceller nor stops the detector.
int MixKwsDuplexProcessPolicy::TriggerVoiceInterruptWithData(EasyMessage& message) {
  RZ_LOGD(kTag, "[%p] Trigging VoiceInterrupt when recognizing with valid %d bytes data.", handle,
          message.size);
  std::shared_ptr<AudioProcessHandler> rings = engine->audio_handler;
  if (rings != nullptr) {
    rings->orv.Reset();
    rings->orv_encoded.Reset();
    engine->encoder.AudioEncoderSoftRestart();
    RZ_LOGD(kTag,
            "[%p] Trigging VoiceInterrupt when recognizing with remainder mic_ringbuf(%dbytes) "
            "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) orv_ringbuf(%dbytes) "
            "orv_encoded_ringbuf(%dbytes)",
            handle, rings->mic.GetFilledSize(), rings->ref.GetFilledSize(),
            rings->asr.GetFilledSize(), rings->orv.GetFilledSize(),
            rings->orv_encoded.GetFilledSize());
    if (message.obj != nullptr && message.size > 0) rings->orv.Write(message.obj, message.size);
    rings->asr.Reset();
  }
  vad_started = true;
  session_state = kStateSentenceBegin;
  if (dialog_state == kDialogResponding && next_dialog_state == kDialogListening &&
      player_state == kPlayerStopped) {
    RZ_LOGI(kTag,
            "[%p] In the process of RESPONDING to LISTENING, and PLAYER stopped, should send "
            "SendHumanSpeech.",
            handle);
  } else if (!monologue) {
    RZ_LOGI(kTag, "[%p] In the process of %s to %s, and PLAYER (%d), should send RequestToSpeak.",
            handle, GetDialogStateString().c_str(), GetDialogStateString(next_dialog_state).c_str(),
            player_state.load());
    message.str = "Speak";
    // Returns without setting orv_sending, since the turn has been asked for but not opened. The
    // supplied audio stays in "orv".
    return SendHumanRequestToSpeak(message);
  } else {
    RZ_LOGI(kTag,
            "[%p] In the process of %s to %s, and PLAYER (%d) and monologue enabled, should skip "
            "RequestToSpeak and send SendHumanSpeech.",
            handle, GetDialogStateString().c_str(), GetDialogStateString(next_dialog_state).c_str(),
            player_state.load());
  }
  const int result = SendHumanSpeech(message);
  orv_sending = true;
  should_send_human_speech = false;
  return result;
}

int MixKwsDuplexProcessPolicy::TriggerVadEndManually(EasyMessage& message) {
  // This gate knows no "TriggerVadEndManually": the service ends the turn.
  (void)CheckOperation("TriggerVadEndManually");
  // The block came with the message and nothing else here frees it, so it is released although its
  // audio is not used.
  std::free(message.obj);
  message.obj = nullptr;
  message.size = 0;
  return 0;
}

// Passes the host's confirmation of a keyword through the same path as a service event. A text
// that does not parse still produces the event, with an empty keyword and tag.
int MixKwsDuplexProcessPolicy::HandleKeywordTrusted(EasyMessage& message) {
  std::string text;
  if (message.obj != nullptr) {
    // The engine's copy ends in one zero byte that size counts.
    const size_t size = message.size > 0 ? static_cast<size_t>(message.size) : 0;
    text = BoundedText(message.obj, size);
    RZ_LOGD(kTag, "[%p] get keyword list str(%d): %s", handle, static_cast<int>(text.size()),
            text.c_str());
    std::free(message.obj);
    message.obj = nullptr;
    message.size = 0;
  }
  Json::Value fields(Json::objectValue);
  fields["dialog_id"] = engine != nullptr ? engine->config.GetDialogId() : std::string();
  std::string keyword;
  std::string tag;
  Json::Value root;
  config_json::ParseError error;
  if (config_json::ParseObject(text, &root, &error)) {
    config_json::GetString(root, "keyword_str", &keyword);
    config_json::GetString(root, "keyword_tag", &tag);
  }
  fields["keyword_str"] = keyword;
  fields["keyword_tag"] = tag;
  // Tested after the block has been freed, so a missing engine does not leak it.
  if (engine == nullptr) return 0;
  const std::string event_text =
      BuildKwsLocalEventText(engine->config.orv_config.GetWsProtocolVersion(), "KeywordTrusted",
                             engine->config.orv_config.GetTaskId(), false, std::string(), fields);
  ConvEvent event(event_text);
  // Takes event_mutex and runs the shared steps, unlike DeliverLocal, which goes straight to
  // Trigger.
  OnProtocolEvent(&event, engine);
  return 0;
}

// Puts the policy into the awake state without a keyword. There is no rest of a keyword to keep,
// so the "kws" ring is simply emptied. With an external detector nothing is restarted and the
// result is 0.
int MixKwsDuplexProcessPolicy::RestartVadEngine(EasyMessage&) {
  PauseDataFromAec();
  speech_state = kSpeechKwsAwake;
  return ListenAfterWake(
      engine != nullptr && engine->config.IsVadEnabled() && !engine->config.IsExternalVadEnabled(),
      0);
}

// Expects the canceller to be paused and resumes it at the end. restart_vad may be true only with
// an engine present, as both callers ensure, because the pointer is used without a test.
int MixKwsDuplexProcessPolicy::ListenAfterWake(bool restart_vad, int result, bool keyword_rest) {
  if (restart_vad) {
    RZ_LOGD(kTag, "[%p] ready to restart VAD engine (%s) ->", handle,
            GetSessionStateString().c_str());
    std::shared_ptr<AudioEngine> audio = engine->audio_engine;
    result = audio != nullptr ? audio->RestartVad(true, false) : 0;
    RZ_LOGD(kTag, "[%p] restart VAD engine done, ret:%d", handle, result);
  }
  if (engine != nullptr && engine->audio_handler != nullptr) {
    // With a keyword rest to pass on, the ring has to survive until RouteKeywordRest below; it is
    // emptied after that in either case.
    if (!keyword_rest) engine->audio_handler->kws.Reset();
    engine->audio_handler->asr.Reset();
  }
  vad_started = false;
  // Lets the next voice start open the uplink again through SendOwedHumanSpeech.
  orv_sending = false;
  aec_frame_count = 0;
  // What came after the spotter's keyword is the awake detector's to hear,
  // ahead of the frames held since (a host pushing ahead of real time).
  if (keyword_rest && engine != nullptr && engine->audio_engine != nullptr) {
    // Has to come before the ring is emptied, which would lose the rest, and before the resume,
    // which would let newer frames in ahead of it.
    engine->audio_engine->RouteKeywordRest();
  }
  if (engine != nullptr && engine->audio_handler != nullptr) engine->audio_handler->kws.Reset();
  ResumeDataFromAec();
  return result;
}

}  // namespace redezur
