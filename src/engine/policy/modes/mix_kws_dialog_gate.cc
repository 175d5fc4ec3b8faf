// The wake-word policy at the service's dialog changes (whether the next
// turn needs a wake word) and its gate on where each audio block may go.
#include <memory>
#include <string>
#include <string_view>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/policy_operations.h"
#include "engine/policy/framework/policy_util.h"
#include "engine/policy/modes/mix_kws_duplex_process_policy.h"
#include "runtime/log/log_macros.h"

namespace redezur {

// Operation names are compared by length first: a frame asks several per hop.
using namespace std::string_view_literals;

namespace {

constexpr const char* kTag = "KwsDuplexPolicy";

// Session states in which the service listens for a new turn.
bool InA1(int state) {
  return state == kStateConversationStarted || state == kStateConversationInterrupting ||
         state == kStateDataOutputCompleted;
}
// Adds the state in which a sentence has already begun, so that the later wake-word stages keep
// getting audio while the first one, gated by InA1, does not.
bool InA2(int state) { return InA1(state) || state == kStateSentenceBegin; }

}  // namespace

// Thinking and Responding close the uplink; Listening prepares the next turn and picks the speech
// state it starts from. That choice decides which CheckOperation gate passes next, and so whether
// a wake word is needed. dialog_state still holds the state being left while this runs.
void MixKwsDuplexProcessPolicy::ProcessDialogStateChanged(ConvEvent*, int new_dialog_state) {
  std::shared_ptr<AudioEngine> audio = engine != nullptr ? engine->audio_engine : nullptr;
  std::shared_ptr<AudioProcessHandler> rings = engine != nullptr ? engine->audio_handler : nullptr;
  if (new_dialog_state == kDialogThinking) {
    // A monologue keeps its uplink flags through the answer; CheckOperation likewise lets its
    // audio through while Responding.
    if (monologue) {
      RZ_LOGW(kTag, "[%p] Enable monologue, skip work when THINKING", handle);
      return;
    }
    vad_started = false;
    orv_sending = false;
    should_send_human_speech = false;
    return;
  }
  if (new_dialog_state == kDialogResponding) {
    if (monologue) {
      RZ_LOGW(kTag, "[%p] Enable monologue, skip work when RESPONDING", handle);
      return;
    }
    vad_started = false;
    orv_sending = false;
    should_send_human_speech = false;
    // The flags above are cleared even when the conversation is stopping; only the engine reset is
    // skipped.
    if (policy_util::Stopping(session_state) || stopping) {
      RZ_LOGW(kTag, "[%p] %s skip ProcessDialogStateChanged", handle,
              GetSessionStateString().c_str());
      return;
    }
    RZ_LOGD(kTag, "[%p] ready to reset VAD and AEC engine (%s) ->", handle,
            GetSessionStateString().c_str());
    // The canceller's data is held back while both engines are reset, so that no block reaches
    // them halfway through.
    PauseDataFromAec();
    if (audio != nullptr) {
      audio->ResetAec(true);
      audio->RestartVad(true, return_to_kws_listening);
    }
    ResumeDataFromAec();
    RZ_LOGD(kTag, "[%p] reset VAD and AEC engine done.", handle);
    return;
  }
  if (new_dialog_state != kDialogListening) return;

  // Done before the stopping check, so a Listening that arrives during a stop still refreshes the
  // configuration and rolls the turn's files.
  if (engine != nullptr) engine->config.UpdateConvConfig(nullptr, nullptr, true);
  OpenDebugRecording();
  if (policy_util::Stopping(session_state) || stopping) {
    RZ_LOGW(kTag, "[%p] %s skip ProcessDialogStateChanged", handle,
            GetSessionStateString().c_str());
    return;
  }
  if (session_state == kStateSentenceEnd) {
    RZ_LOGW(kTag,
            "[%p] current session state is kStateSentenceEnd and dialog state is "
            "kDialogListening, changes to kStateConversationStarted",
            handle);
    // InA1 and InA2 do not contain kStateSentenceEnd, so without this change the detector and
    // wake-word gates that depend on Listening would refuse audio in the new turn.
    session_state = kStateConversationStarted;
  }
  // A barge-in held until this Listening has its audio in the rings.
  const bool held_turn = VoiceTurnHeld();
  // An accepted interruption owes the service human speech, paid here once: the debt is cleared,
  // and vad_started with orv_sending opens the uplink. held_turn has to be read before this,
  // because a held turn is one whose uplink is still closed.
  if (should_send_human_speech && !orv_sending) {
    RZ_LOGV(kTag, "[%p] Trigging DialogStateChanged-Listening (%s) with SendSpeech", handle,
            GetSessionStateString().c_str());
    EasyMessage send(MSG_POLICY_CMD_SEND_HUMAN_SPEECH);
    SendHumanSpeech(send);
    should_send_human_speech = false;
    vad_started = true;
    orv_sending = true;
  } else {
    RZ_LOGV(kTag,
            "[%p] Trigging DialogStateChanged-Listening (%s) with should_send_human_speech(%s) and "
            "orv_sending_flag(%s)",
            handle, GetSessionStateString().c_str(),
            policy_util::BoolText(should_send_human_speech), policy_util::BoolText(orv_sending));
  }
  if (rings != nullptr) {
    RZ_LOGD(kTag,
            "[%p] Trigging DialogStateChanged-Listening with remainder mic_ringbuf(%dbytes) "
            "ref_ringbuf(%dbytes) asr_ringbuf(%dbytes) orv_ringbuf(%dbytes) "
            "orv_encoded_ringbuf(%dbytes). speech_state:%s/%s, return_to_kws_listening:%s",
            handle, rings->mic.GetFilledSize(), rings->ref.GetFilledSize(),
            rings->asr.GetFilledSize(), rings->orv.GetFilledSize(),
            rings->orv_encoded.GetFilledSize(), GetSpeechStateString().c_str(),
            GetSubSpeechStateString().c_str(), policy_util::BoolText(return_to_kws_listening));
    // Old audio is dropped unless it may belong to the coming turn. With enable_voice_interrupt
    // true, enable_voice_interrupt_future false and no held turn, the three rings are emptied; a
    // held turn alone is enough to keep them, since its speech is already there.
    if (!(enable_voice_interrupt && enable_voice_interrupt_future) && !held_turn) {
      RZ_LOGI(kTag, "[%p] reset mic_ringbuf&asr_ringbuf&ref_ringbuf.", handle);
      rings->asr.Reset();
      rings->mic.Reset();
      rings->ref.Reset();
    }
  }
  PauseDataFromAec();
  RZ_LOGI(kTag,
          "[%p] reset AudioEngine with speech state:%s/%s and session state:%s. "
          "return_to_kws_listening is %s.",
          handle, GetSpeechStateString().c_str(), GetSubSpeechStateString().c_str(),
          GetSessionStateString().c_str(), policy_util::BoolText(return_to_kws_listening));
  // Taken once, after the possible change to kStateConversationStarted above, so that the branches
  // below judge the same values even though they write speech_state.
  const int state = session_state.load();
  const int32_t speech = speech_state.load();
  const int old_dialog = dialog_state.load();
  // The answer has ended or was interrupted. If return_to_kws_listening is false, the state
  // becomes kSpeechKwsAwakeNew, and in Listening kSendDataToKwsAwake passes at once; if it is
  // true, kSpeechSilent sends the audio back to kSendDataToVadAsleep, the first stage.
  if (state == kStateDataOutputCompleted || state == kStateConversationInterrupting) {
    if (rings != nullptr) rings->asr.Reset();
    speech_state = return_to_kws_listening ? kSpeechSilent : kSpeechKwsAwakeNew;
    if (audio != nullptr) {
      audio->ResetAec(true);
      audio->RestartVad(true, false);
    }
  } else if (speech == kSpeechRecognition) {
    // Recognition was already running when the dialog changed, so speech_state is kept. Leaving
    // Responding with a sentence begun restarts only the detector; leaving Thinking with the
    // conversation just started also empties the asr ring and resets the canceller. Any other
    // recognition goes on untouched.
    const bool boundary = (state == kStateSentenceBegin && old_dialog == kDialogResponding) ||
                          (state == kStateConversationStarted && old_dialog == kDialogThinking);
    if (boundary) {
      RZ_LOGW(kTag,
              "[%p] An interruption suddenly occurs when switching from %s to %s, leading to a "
              "boundary issue",
              handle, GetDialogStateString(old_dialog).c_str(),
              GetDialogStateString(kDialogListening).c_str());
      if (state == kStateConversationStarted) {
        if (rings != nullptr) rings->asr.Reset();
        if (audio != nullptr) audio->ResetAec(true);
      }
      if (audio != nullptr) audio->RestartVad(true, false);
    }
  } else {
    // Other speech states fall back to the first stage.
    speech_state = kSpeechSilent;
  }
  RZ_LOGI(kTag,
          "[%p] reset AudioEngine done, dialog state is %s/%s, and reset speech-state to %s/%s. "
          "change return_to_kws_listening from (%s) to (false).",
          handle, GetDialogStateString().c_str(), GetDialogStateString(next_dialog_state).c_str(),
          GetSpeechStateString().c_str(), GetSubSpeechStateString().c_str(),
          policy_util::BoolText(return_to_kws_listening));
  const int32_t chosen = speech_state.load();
  // While a return to wake-word listening is pending, sub_speech_state records how far it has
  // come. That progress moves into speech_state here: with a sentence begun, chosen kSpeechSilent
  // and sub kSpeechKwsAsleep, the result is kSpeechKwsAsleep, and kSendDataToVadAwake goes on
  // passing. Without it the wake word would start over.
  if (return_to_kws_listening && session_state == kStateSentenceBegin &&
      (chosen == kSpeechSilent || chosen == kSpeechRecognition)) {
    const int32_t sub = sub_speech_state.load();
    if (sub == kSpeechKwsAsleep) {
      speech_state = kSpeechKwsAsleep;
    } else if (chosen == kSpeechRecognition && sub == kSpeechKwsAwake) {
      speech_state = kSpeechKwsAwake;
    }
  }
  // Cleared only after the progress was taken over, and before the data resumes, so that the next
  // block is judged by speech_state alone.
  sub_speech_state = kSpeechSilent;
  return_to_kws_listening = false;
  ResumeDataFromAec();
  mic_round_bytes = 0;
  ref_round_bytes = 0;
  recv_round_pcm_bytes = 0;
}

// Answers whether one named operation may run now. The dialog, session and speech states are
// loaded once, so the decision and its trace line agree even if another thread changes them
// meanwhile. The trace flag affects only logging, never the answer.
bool MixKwsDuplexProcessPolicy::CheckOperation(const std::string& operation) {
  const int dialog = dialog_state.load();
  const int state = session_state.load();
  const int32_t speech = speech_state.load();
  const int32_t sub = sub_speech_state.load();
  const bool returning = return_to_kws_listening;
  const bool trace = TraceOn(trace_frame);
  if (operation == policy_operation::kSendDataToOrv) {
    // A barge-in's audio goes to the uplink ring from its voice start on:
    // while it waits for the service's answer, and while the change to
    // Listening that opens it is still under way.
    const bool listening = dialog == kDialogListening || next_dialog_state == kDialogListening;
    const bool allowed =
        (listening && vad_started) || (dialog == kDialogResponding && monologue) || VoiceTurnHeld();
    if (!allowed && trace) {
      RZ_LOGV(kTag, "[%p] reject to push audio data to ASR, with %s and %s", handle,
              GetDialogStateString(dialog).c_str(), GetSessionStateString(state).c_str());
    }
    return allowed;
  }
  if (operation == policy_operation::kSendDataToVad) {
    // Stays false in Thinking. In Responding the interruption flag decides alone; in Listening the
    // session state does, or a failed connection with connection_state 1.
    bool allowed = false;
    if (dialog == kDialogResponding) {
      allowed = enable_voice_interrupt;
    } else if (dialog == kDialogListening) {
      allowed = InA1(state) || (connection_failed && connection_state == 1);
    }
    if (!allowed && trace) {
      RZ_LOGV(kTag, "[%p] reject to push audio data to VAD, with %s and %s, voice_interrupt %s",
              handle, GetDialogStateString(dialog).c_str(), GetSessionStateString(state).c_str(),
              policy_util::BoolText(enable_voice_interrupt));
    }
    return allowed;
  }
  if (operation == policy_operation::kSendDataToVadAsleep) {
    // The wake-word gates share a pattern: the first half follows sub_speech_state during a
    // pending return, whatever the dialog; the second follows speech_state within the dialog.
    // During an answer with return pending, sub kSpeechSilent and speech kSpeechRecognition, this
    // gate and kSendDataToKwsAwakeResponding both pass, so wake-word listening restarts beside the
    // recognition.
    const bool allowed = (returning && sub == kSpeechSilent) ||
                         (dialog == kDialogListening && InA1(state) && speech == kSpeechSilent);
    if (!allowed && trace) {
      RZ_LOGV(kTag,
              "[%p] reject to push audio data to VAD-asleep, with (%s | %s | %s/%s), "
              "voice_interrupt (%s)",
              handle, GetDialogStateString(dialog).c_str(), GetSessionStateString(state).c_str(),
              GetSpeechStateString(speech).c_str(), GetSubSpeechStateString(sub).c_str(),
              policy_util::BoolText(enable_voice_interrupt));
    }
    return allowed;
  }
  if (operation == policy_operation::kSendDataToVadAwake) {
    // InA2 rather than InA1: this stage must go on when a sentence begins, whereas the first stage
    // may not start then.
    const bool allowed = (returning && sub == kSpeechKwsAsleep) ||
                         (dialog == kDialogListening && InA2(state) && speech == kSpeechKwsAsleep);
    if (!allowed && trace) {
      RZ_LOGV(kTag,
              "[%p] reject to push audio data to VAD-awake and KWS-asleep, with (%s | %s | %s/%s), "
              "voice_interrupt %s",
              handle, GetDialogStateString(dialog).c_str(), GetSessionStateString(state).c_str(),
              GetSpeechStateString(speech).c_str(), GetSubSpeechStateString(sub).c_str(),
              policy_util::BoolText(enable_voice_interrupt));
    }
    return allowed;
  }
  if (operation == policy_operation::kSendDataToKwsAwake) {
    const bool independent = engine != nullptr && engine->config.IsIndependentKwsMode();
    const bool held = independent && hold_on_after_kws;
    // The hold stops only kSpeechKwsAwake in Listening. kSpeechKwsAwakeNew and a pending return
    // pass in spite of it.
    const bool allowed = (returning && sub == kSpeechKwsAwake) ||
                         (dialog == kDialogListening && InA2(state) &&
                          (speech == kSpeechKwsAwakeNew || (speech == kSpeechKwsAwake && !held)));
    if (!allowed) {
      // Outside Listening a refusal is logged whenever verbose logging is on, not just for traced
      // frames.
      if (dialog != kDialogListening && logsdk::Log::IsLoggable(logsdk::Log::kVerbose)) {
        RZ_LOGV(kTag,
                "[%p] reject SendDataToKwsAwake => current dialog state:%s, speech state:%s/%s, "
                "return_to_kws_listening_flag:%s",
                handle, GetDialogStateString(dialog).c_str(), GetSpeechStateString(speech).c_str(),
                GetSubSpeechStateString(sub).c_str(), policy_util::BoolText(returning));
      }
      if (trace) {
        RZ_LOGV(kTag,
                "[%p] reject to push audio data to KWS-awake and VAD-alseep, with (%s | %s | "
                "%s/%s), and %s hold-on, %s voice_interrupt.",
                handle, GetDialogStateString(dialog).c_str(), GetSessionStateString(state).c_str(),
                GetSpeechStateString(speech).c_str(), GetSubSpeechStateString(sub).c_str(),
                policy_util::BoolText(held), policy_util::BoolText(enable_voice_interrupt));
      }
    }
    return allowed;
  }
  if (operation == policy_operation::kSendDataToKwsAwakeResponding) {
    const bool allowed = (returning && sub == kSpeechRecognition) ||
                         ((dialog == kDialogResponding || dialog == kDialogThinking) &&
                          speech == kSpeechRecognition);
    if (!allowed && trace) {
      RZ_LOGV(kTag,
              "[%p] reject to push audio data to VAD-alseep when RECOGNIZING, with (%s | %s | "
              "%s/%s), voice_interrupt %s",
              handle, GetDialogStateString(dialog).c_str(), GetSessionStateString(state).c_str(),
              GetSpeechStateString(speech).c_str(), GetSubSpeechStateString(sub).c_str(),
              policy_util::BoolText(enable_voice_interrupt));
    }
    return allowed;
  }
  // An engine can be started or stopped only once it has been created.
  if (operation == "StartVadEngine"sv || operation == "StopVadEngine"sv) return vad_created;
  if (operation == "StartAecEngine"sv || operation == "StopAecEngine"sv) return aec_created;
  if (operation == "StartKwsEngine"sv || operation == "StopKwsEngine"sv) return kws_created;
  // At most one of these three passes: detector only, canceller only, or both. With neither engine
  // created, all three are refused.
  if (operation == policy_operation::kUpdateDataOnlyVad) return vad_created && !aec_created;
  if (operation == policy_operation::kUpdateDataOnlyAec) return aec_created && !vad_created;
  if (operation == policy_operation::kUpdateDataAecVad) return vad_created && aec_created;
  if (operation == "TriggerVadStart"sv || operation == "TriggerVadTimeout"sv) {
    // Listening needs no interruption flag, as there is no answer to interrupt, and an
    // interruption already under way is let through too. In Responding with the flag off, a voice
    // start is refused.
    const bool allowed = state == kStateConversationInterrupting || dialog == kDialogListening ||
                         enable_voice_interrupt;
    if (!allowed) RZ_LOGD(kTag, "[%p] reject voice interrupt!!", handle);
    return allowed;
  }
  // A name matched by no branch is refused, so a new operation needs its own branch here.
  return false;
}

}  // namespace redezur
