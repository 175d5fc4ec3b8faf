/*
 * Stands between the host and the echo canceller and decides where microphone audio goes. With
 * cancellation off no canceller is created. Audio that PassesThrough accepts goes straight to the
 * host's callbacks, the rest to the canceller while into_aec_ is set. Player, pause, scale and
 * identifier calls are forwarded when a canceller exists. Init must run first, as it stores the
 * callbacks that both paths need.
 */
#include "audio/engine/aec_itf.h"

#include <atomic>

#include "audio/engine/aec_canceller_impl.h"
#include "audio/engine/audio_engine_codes.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"

namespace redezur {

namespace {
constexpr const char* kTag = "AecItf";
std::atomic<AecCanceller::Factory> g_canceller_factory{nullptr};
}  // namespace

void AecCanceller::SetFactory(Factory factory) { g_canceller_factory = factory; }

std::unique_ptr<AecCanceller> AecCanceller::Create() {
  // A maker set by a test replaces the front end's canceller.
  Factory factory = g_canceller_factory;
  // The local copy makes the null test and the call see the same maker even if SetFactory runs in
  // between.
  if (factory != nullptr) return factory();
  return std::unique_ptr<AecCanceller>(new AecCancellerImpl());
}

int AecItf::Init(const AecSettings& settings, bool enable_aec, const AecCallbacks* callbacks,
                 const std::string& ids) {
  // The old canceller is destroyed before the fields and callbacks change.
  canceller_.reset();
  enable_aec_ = enable_aec;
  into_aec_ = enable_aec;
  ids_ = ids;
  callbacks_ = callbacks;
  RZ_LOGI(kTag,
          "\nal_config:\n  mic_sample_rate=%d ref_sample_rate=%d callback_frame_ms=%d "
          "tolerate_delay_ms=%d enable_aec=%s",
          settings.mic_sample_rate, settings.ref_sample_rate, settings.callback_frame_ms,
          settings.tolerate_delay_ms, BoolText(enable_aec));
  // Off counts as success; callbacks_ is already stored for raw delivery.
  if (!enable_aec_) return 0;
  canceller_ = AecCanceller::Create();
  // A copy, since settings is const; the ids argument overrides settings.ids.
  AecSettings with_ids = settings;
  with_ids.ids = ids;
  const int code = canceller_ != nullptr ? canceller_->Init(with_ids, callbacks) : kNoEchoCanceller;
  if (code != 0) {
    RZ_LOGE(kTag, "create aec engine failed:%d.", code);
    return code;
  }
  return 0;
}

int AecItf::UpdateAudio(const uint8_t* mic, const uint8_t* ref, int64_t mic_ts, int64_t ref_ts,
                        int mic_length, int ref_length) {
  if (PassesThrough(mic_length)) {
    // The reference signal is not used here; each route that is set gets the same mic buffer, on
    // the calling thread.
    if (callbacks_ != nullptr) DeliverRaw(*callbacks_, mic, mic_length);
    return 0;
  }
  if (into_aec_ && canceller_ != nullptr) {
    return canceller_->UpdateAudio(mic, ref, mic_ts, ref_ts, mic_length, ref_length);
  }
  return 0;
}

void AecItf::DeliverRaw(const AecCallbacks& callbacks, const uint8_t* mic, int mic_length) {
  if (callbacks.asr != nullptr) callbacks.asr(mic, mic_length, callbacks.user);
  if (callbacks.vad != nullptr) callbacks.vad(mic, mic_length, callbacks.user);
  if (callbacks.stereo != nullptr) callbacks.stereo(mic, mic_length, callbacks.user);
}

void AecItf::PlayerStarting() {
  RZ_LOGD(kTag, "aec get message of player starting!");
  if (canceller_ != nullptr) canceller_->PlayerStart();
}

void AecItf::PlayerEnding() {
  RZ_LOGD(kTag, "aec get message of player ending!");
  if (canceller_ != nullptr) canceller_->PlayerEnd();
}

void AecItf::Reset(bool flag) {
  // flag reaches the log line only; the path is restored from enable_aec_ whatever its value.
  into_aec_ = enable_aec_;
  RZ_LOGD(kTag, "aec reset, into_aec:%s/%s!", BoolText(flag), BoolText(into_aec_));
  if (canceller_ != nullptr) canceller_->Reset();
}

void AecItf::Pause() {
  if (canceller_ != nullptr) canceller_->Pause();
}

void AecItf::Resume() {
  if (canceller_ != nullptr) canceller_->Resume();
}

int AecItf::AlignApplyScale(int scale) {
  if (!enable_aec_ || canceller_ == nullptr) return 0;
  // A scale below 1 is replaced: 0 is sent as 1000, 250 as 250.
  return canceller_->AlignApplyScale(scale < 1 ? 1000 : scale);
}

void AecItf::UpdateIds(const std::string& ids) {
  // An empty string keeps the earlier identifiers.
  if (ids.empty()) return;
  RZ_LOGD(kTag, "Update session_id/dialog_id/task_id %s", ids.c_str());
  ids_ = ids;
  if (canceller_ != nullptr) canceller_->UpdateIds(ids);
}

}  // namespace redezur
