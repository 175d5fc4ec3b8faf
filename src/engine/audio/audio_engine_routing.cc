// AudioEngine: where the canceller's three outputs go, by the policy's gate.
#include <algorithm>
#include <vector>

#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_engine_codes.h"
#include "engine/audio/audio_process_handler.h"
#include "engine/conversation/conv_engine.h"
#include "engine/policy/framework/conv_process_policy.h"
#include "engine/policy/framework/policy_operations.h"
#include "redezur/conv_event.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/data_utils.h"
#include "runtime/util/text_utils.h"

namespace redezur {

namespace {

constexpr const char* kTag = "AudioEngine";

const char* RouteName(AecOutputHold::Route route) {
  return route == AecOutputHold::kAsr ? "ASR" : "VAD";
}

}  // namespace

// Each frame of the canceller goes through aec_hold_, which either passes it on or keeps it while
// the policy has paused the data. A passed frame needs nothing more here; the rest only logs what
// the hold did. The engine pointer is handed to the hold as its opaque user value.
void AudioEngine::PassAecOutput(AecOutputHold::Route route, const uint8_t* data, int length,
                                ConvEngine* engine) {
  AecOutputHold::Dropped dropped;
  const AecOutputHold::PassResult result = aec_hold_.Pass(route, data, length, engine, &dropped);
  if (result == AecOutputHold::kPassed) return;
  RZ_LOGI(kTag, "[%p] hold this audio data(%dbytes) from AEC about %s until the resume ...",
          engine->handle, length, RouteName(route));
  // The hold took the new frame but had to give up its oldest ones for it. The warning names the
  // dropped route and bytes, which can differ from the route of the frame just held.
  if (result == AecOutputHold::kHeldOldestDropped) {
    RZ_LOGW(kTag, "[%p] skip this audio data(%dbytes) from AEC about %s ...", engine->handle,
            dropped.length, RouteName(dropped.route));
    RZ_LOGE(kTag,
            "[%p] error %d: the pause held more than %zubytes, dropped %d oldest frame(s) (%llu "
            "so far)",
            engine->handle, kAecHoldOverflow, aec_hold_.HeldBytes() + length, dropped.frames,
            static_cast<unsigned long long>(aec_hold_.DroppedFrames()));
  }
}

// Splits a frame by its route tag to the matching gate check. The user value must be the
// ConvEngine given to PassAecOutput, since the cast cannot check it.
void AudioEngine::RouteAecOutput(AecOutputHold::Route route, const uint8_t* data, int length,
                                 void* user) {
  ConvEngine* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr) return;
  if (route == AecOutputHold::kAsr) {
    RouteToAsr(engine, data, length);
  } else {
    RouteToVad(engine, data, length);
  }
}

// Entry for the canceller's ASR output. It chooses no destination: the gates are asked in
// RouteToAsr, so a frame held during a pause is judged by the policy's state when it is let go,
// not when it arrived.
void AudioEngine::AecToAsrCallback(const uint8_t* data, int length, void* user) {
  ConvEngine* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr) return;
  // Copies of the shared pointers keep policy and audio engine alive until this call returns, even
  // if the engine lets go of them on another thread.
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  if (policy == nullptr || audio == nullptr || engine->audio_handler == nullptr) return;
  if (TraceOn(policy->trace_frame)) {
    RZ_LOGV(kTag, "[%p] ===> AecToAsrCallback get new %d bytes data from AEC about ASR ...",
            engine->handle, length);
  }
  audio->PassAecOutput(AecOutputHold::kAsr, data, length, engine);
}

// In the wake-word mode the first open gate of the chain decides: asleep fills the kws ring, awake
// feeds the spotter, and the later stages fill the asr ring. The other modes have one gate, and it
// needs a created VAD.
void AudioEngine::RouteToAsr(ConvEngine* engine, const uint8_t* data, int length) {
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  std::shared_ptr<AudioProcessHandler> handler = engine->audio_handler;
  if (policy == nullptr || audio == nullptr || handler == nullptr) return;
  const void* handle = engine->handle;
  const bool trace = TraceOn(policy->trace_frame);
  if (engine->config.GetConvMode() == kModeMixKwsDuplex) {
    if (policy->CheckOperation(policy_operation::kSendDataToVadAsleep)) {
      // While the VAD sleeps the audio is just stored in the kws ring. FeedKwsHeld can hand it to
      // the spotter later, once the awake gate is open.
      handler->kws.Write(data, length);
      if (trace) {
        RZ_LOGV(kTag,
                "[%p]  => ready to update %dbytes from AEC to KWS in VAD ASLEEP, filled %dbytes "
                "with speech state:%s/%s, %s %s, return_to_kws_listening(%s).",
                handle, length, handler->kws.GetFilledSize(),
                policy->GetSpeechStateString().c_str(), policy->GetSubSpeechStateString().c_str(),
                policy->GetDialogStateString().c_str(), policy->GetSessionStateString().c_str(),
                BoolText(policy->return_to_kws_listening));
      }
    } else if (policy->CheckOperation(policy_operation::kSendDataToVadAwake)) {
      if (trace) {
        RZ_LOGV(kTag, "[%p]  => ready to update %dbytes from AEC to KWS in VAD AWAKE. %s %s.",
                handle, length, policy->GetDialogStateString().c_str(),
                policy->GetSessionStateString().c_str());
      }
      audio->PushDataToKws(data, length);
      // The spotter wants no more: what follows the keyword belongs to the
      // awake path. Hold it until the keyword's end has woken the policy;
      // fed on, a host pushing ahead of real time loses the whole turn.
      if (audio->KwsKeywordHeardOut() && !policy->pause_data_from_aec) {
        RZ_LOGI(kTag, "[%p] keyword heard out, hold the audio after it until the wake-up", handle);
        // The test of pause_data_from_aec above keeps the pause from being asked for again while
        // one is already in force.
        policy->PauseDataFromAec();
      }
    } else if (policy->CheckOperation(policy_operation::kSendDataToKwsAwake) ||
               policy->CheckOperation(policy_operation::kSendDataToKwsAwakeResponding)) {
      handler->asr.Write(data, length);
    }
  } else if (policy->vad_created && policy->CheckOperation(policy_operation::kSendDataToVad)) {
    handler->asr.Write(data, length);
    // Outside the wake-word mode these lines go with every frame; the
    // short form tests the level before the states are named.
    RZ_LOGV(kTag,
            "[%p] ready to update %dbytes from AEC to ASR in VAD RUNTIME, filled %dbytes. %s %s.",
            handle, length, handler->asr.GetFilledSize(), policy->GetDialogStateString().c_str(),
            policy->GetSessionStateString().c_str());
  }
  // Asked apart from the chain above, not as an else: one frame can go both to a local ring and up
  // to the service.
  if (policy->CheckOperation(policy_operation::kSendDataToOrv)) {
    RZ_LOGV(kTag, "[%p] ready to update %dbytes from AEC to ASR in ORV RUNTIME. %s %s.", handle,
            length, policy->GetDialogStateString().c_str(),
            policy->GetSessionStateString().c_str());
    audio->PushDataToOrv(data, length);
  }
}

// Entry for the canceller's VAD output. It also counts the frames and sets trace_frame, which the
// ASR side and the sending code read to thin out their logs.
void AudioEngine::AecToVadCallback(const uint8_t* data, int length, void* user) {
  ConvEngine* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr) return;
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  if (policy == nullptr || audio == nullptr) return;
  const uint64_t count = ++policy->aec_frame_count;
  // True for frames 10, 20, 30 and so on; the other nine of each ten leave the per-frame trace
  // lines out.
  policy->trace_frame = count % 10 == 0;
  if (TraceOn(count % 10 == 0)) {
    RZ_LOGV(kTag, "[%p] ===> AecToVadCallback get new %dbytes data from AEC about VAD ...",
            engine->handle, length);
  }
  audio->PassAecOutput(AecOutputHold::kVad, data, length, engine);
}

// Nothing is delivered before the VAD exists. In the wake-word mode four gates are tried in order
// and the first open one ends the search, so a frame reaches the VAD once even if several gates
// are open.
void AudioEngine::RouteToVad(ConvEngine* engine, const uint8_t* data, int length) {
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  std::shared_ptr<AudioEngine> audio = engine->audio_engine;
  if (policy == nullptr || audio == nullptr) return;
  const void* handle = engine->handle;
  const bool trace = TraceOn(policy->trace_frame);
  if (!policy->vad_created) return;
  if (engine->config.GetConvMode() == kModeMixKwsDuplex) {
    const std::string* const kGates[] = {
        &policy_operation::kSendDataToVadAsleep, &policy_operation::kSendDataToVadAwake,
        &policy_operation::kSendDataToKwsAwake, &policy_operation::kSendDataToKwsAwakeResponding};
    // Log names matched to kGates by index; a gate added or moved there needs the same change here
    // and in the loop's bound.
    static const char* const kStages[] = {"VAD ASLEEP", "VAD AWAKE", "KWS AWAKE", "RECOGNIZING"};
    for (int i = 0; i < 4; ++i) {
      if (!policy->CheckOperation(*kGates[i])) continue;
      if (trace) {
        RZ_LOGV(kTag, "[%p]  => ready to update %dbytes from AEC to VAD in %s. %s %s.", handle,
                length, kStages[i], policy->GetDialogStateString().c_str(),
                policy->GetSessionStateString().c_str());
      }
      audio->PushDataToVad(data, length);
      return;
    }
    // With no gate open the frame is dropped. The plain kSendDataToVad gate below belongs to the
    // other modes and is not asked here.
    return;
  }
  if (policy->CheckOperation(policy_operation::kSendDataToVad)) {
    RZ_LOGV(kTag, "[%p] ready to update %dbytes from AEC to VAD in VAD RUNTIME", handle, length);
    audio->PushDataToVad(data, length);
  }
}

// Gives the canceller's output to the host's callback as a binary event. This route does not pass
// through aec_hold_, so a pause does not hold it back.
void AudioEngine::AecToVadAndAsrCallback(const uint8_t* data, int length, void* user) {
  ConvEngine* engine = static_cast<ConvEngine*>(user);
  if (engine == nullptr) return;
  std::shared_ptr<ConvProcessPolicy> policy = engine->policy;
  if (policy == nullptr || !policy->CheckOperation(policy_operation::kSendDataToOutside)) return;
  RZ_LOGV(kTag,
          "[%p] AecToVadAndAsrCallback ready to update %dbytes from AEC to Outside in ORV RUNTIME",
          engine->handle, length);
  std::vector<uint8_t> audio;
  const int channel = engine->config.GetChannelSelect();
  if (length > 0 && data != nullptr) {
    if (channel != kChannelSelectStereo) {
      // One selected channel is half of the two-channel input: 1280 bytes in leave 640 bytes out.
      // For stereo the bytes are copied as they are.
      audio.resize(static_cast<size_t>(length / 2));
      DataUtils::ExtractChannel(data, length, 2, reinterpret_cast<char*>(audio.data()), channel);
    } else {
      audio.assign(data, data + length);
    }
  }
  // A local copy, so the function tested for null and the user value passed with it come from the
  // same registration.
  const ProtocolEventCallback sink = engine->protocol.GetCallback();
  if (sink.fn == nullptr) return;
  ConvEvent* event = new ConvEvent(std::move(audio), ConvEvent::kUserBinary,
                                   engine->config.orv_config.GetSampleRate(), channel);
  sink.fn(event, sink.user);
  // The event lives just for the callback, so a host that wants to keep the audio has to copy it
  // before returning.
  delete event;
}

// Calls the policy's handler directly on the current thread instead of posting the message. The
// message borrows the data pointer, which is valid only as long as the caller's buffer is.
int AudioEngine::PushDataToOrv(const uint8_t* data, int length) {
  std::shared_ptr<ConvProcessPolicy> policy = owner_->policy;
  if (policy == nullptr) return 0;
  EasyMessage message(MSG_POLICY_CMD_PUSH_DATA_TO_ORV);
  message.obj = const_cast<uint8_t*>(data);
  message.size = length;
  return policy->HandlePolicyCmdPushDataToORV(message);
}

int AudioEngine::PushDataToVad(const uint8_t* data, int length) {
  return UpdateVadData(data, length);
}

// Sends what is left in the kws ring through the normal routes. Call it after the policy has left
// the asleep stage: with that gate open, RouteToAsr would write every frame back into the ring
// being emptied and the loop would not end.
void AudioEngine::RouteKeywordRest() {
  if (owner_ == nullptr || owner_->audio_handler == nullptr) return;
  RingBuffer& ring = owner_->audio_handler->kws;
  uint8_t frame[640];
  for (;;) {
    // Clearing the lowest bit keeps 16-bit samples whole. With 1283 bytes held the loop takes 640,
    // 640 and 2, then stops at the single byte left, which the reset below throws away.
    const int n = std::min(static_cast<int>(sizeof(frame)), ring.GetFilledSize() & ~1);
    if (n <= 0 || ring.Read(frame, n) != n) break;
    RouteToVad(owner_, frame, n);
    RouteToAsr(owner_, frame, n);
  }
  ring.Reset();
}

// Lets the spotter work on audio stored in the kws ring without waiting for a new frame. It does
// nothing outside the wake-word mode, before the awake gate opens, or when the ring is empty.
void AudioEngine::FeedKwsHeld() {
  if (owner_ == nullptr || owner_->audio_handler == nullptr) return;
  std::shared_ptr<ConvProcessPolicy> policy = owner_->policy;
  if (policy == nullptr || owner_->config.GetConvMode() != kModeMixKwsDuplex ||
      !policy->CheckOperation(policy_operation::kSendDataToVadAwake) ||
      owner_->audio_handler->kws.IsEmpty()) {
    return;
  }
  // No new bytes are added; the call is made for what the ring already holds.
  PushDataToKws(nullptr, 0);
  // The same pause as in RouteToAsr: the keyword may end inside the stored audio, and then later
  // frames have to wait as well.
  if (KwsKeywordHeardOut() && !policy->pause_data_from_aec) {
    RZ_LOGI(kTag, "[%p] keyword heard out, hold the audio after it until the wake-up", handle_);
    policy->PauseDataFromAec();
  }
}

int AudioEngine::PushDataToKws(const uint8_t* data, int length) {
  return UpdateKwsData(data, length);
}

}  // namespace redezur
