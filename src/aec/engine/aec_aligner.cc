/*
 * Pairs microphone audio with the reference being played and feeds the pairs to the engine in
 * frames of fixed size. UpdateAudio puts both streams into byte rings, with the reference first
 * resampled to the microphone rate, and Align then decides by player state whether a microphone
 * frame gets real reference, silence, or has to wait. Init must succeed before audio is accepted.
 * One mutex guards the rings and the player state.
 */
#include "aec/api/aec_aligner.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstring>

#include "runtime/log/log_macros.h"

namespace redezur {
namespace {

constexpr const char* kTag = "AecAligner";
constexpr int kResamplerQuality = 10;
// Rates are divided by 1000 as integers and then used as divisors, so a lower rate would divide by
// zero.
constexpr int kMinRate = 1000;
// Room beyond the exact ratio, so one call's input is always consumed whole.
constexpr size_t kResampleSlack = 64;

}  // namespace

AecAligner::AecAligner() = default;

AecAligner::~AecAligner() {
  // This joins the engine's worker, so no callback is running while the remaining members are
  // destroyed.
  engine_.Release();
  if (resampler_ != nullptr) speex_resampler_destroy(resampler_);
}

int AecAligner::Init(const al_config& al, const fe_config& fe, AecFrameReady vad_ready,
                     AecFrameReady asr_ready, AecFrameReady stereo_ready,
                     const std::string& aec_in_path, const std::string& aec_out_path, void* user) {
  config_ = al;
  if (al.mic_sample_rate < kMinRate || al.ref_sample_rate < kMinRate || al.callback_frame_ms < 1) {
    RZ_LOGE(kTag, "refused: mic rate %d, ref rate %d, callback frame %d ms", al.mic_sample_rate,
            al.ref_sample_rate, al.callback_frame_ms);
    return kAecBadConfig;
  }
  const int mic_per_ms = config_.mic_sample_rate / 1000;
  if (config_.input_buffer_size < mic_per_ms * config_.tolerate_delay_ms * 2) {
    // The ring must be able to hold the delay that Align waits for. At 16000 Hz a millisecond is
    // 32 bytes, so a 3200-byte ring cuts a tolerated delay of 200 ms to 100 ms.
    config_.tolerate_delay_ms = config_.input_buffer_size / (mic_per_ms * 2);
    RZ_LOGW(kTag, "Tolerate Delay Larger than Input BUFFER!!!\n");
  }
  if (config_.hardware_mic_delay_ms > config_.tolerate_delay_ms) {
    RZ_LOGW(kTag, "Mic Delay is Larger than tolerate delay!!!\n");
  }
  // Samples are two bytes, so rate * ms / 1000 * 2 shortens to / 500: 16000 Hz and 10 ms give 320
  // bytes. The 64-bit product cannot overflow.
  frame_bytes_ = static_cast<int>(static_cast<int64_t>(config_.mic_sample_rate) *
                                  config_.callback_frame_ms / 500);
  if (config_.input_buffer_size < frame_bytes_) {
    RZ_LOGE(kTag, "input buffer of %d bytes cannot hold a %d-byte frame", config_.input_buffer_size,
            frame_bytes_);
    return kAecBadConfig;
  }
  zero_frame_.assign(static_cast<size_t>(frame_bytes_), 0);
  mic_frame_.assign(static_cast<size_t>(frame_bytes_), 0);
  ref_frame_.assign(static_cast<size_t>(frame_bytes_), 0);
  mic_buffer_.Reset(static_cast<uint64_t>(config_.input_buffer_size));
  ref_buffer_.Reset(static_cast<uint64_t>(config_.input_buffer_size));
  const int r = engine_.Init(fe, frame_bytes_, config_.output_buffer_num, vad_ready, asr_ready,
                             stereo_ready, aec_in_path, aec_out_path, user);
  if (r != kAecOk) return r;
  resampler_ = speex_resampler_init(1, static_cast<spx_uint32_t>(config_.ref_sample_rate),
                                    static_cast<spx_uint32_t>(config_.mic_sample_rate),
                                    kResamplerQuality, nullptr);
  if (resampler_ == nullptr) return kAecBadConfig;
  // Set last, so UpdateAudio keeps refusing audio after any earlier return.
  initialized_ = true;
  return kAecOk;
}

void AecAligner::WriteReference(const int16_t* ref, int ref_bytes) {
  if (ref == nullptr || ref_bytes <= 0) return;
  if (config_.mic_sample_rate == config_.ref_sample_rate || resampler_ == nullptr) {
    ref_buffer_.Write(reinterpret_cast<const uint8_t*>(ref), static_cast<uint64_t>(ref_bytes));
    return;
  }
  const size_t in_samples = static_cast<size_t>(ref_bytes) / 2;
  // For 480 samples from 48000 to 16000 Hz this is 480 * 16 / 48 + 64 = 224, where about 160 are
  // expected.
  const size_t capacity = in_samples * static_cast<size_t>(config_.mic_sample_rate / 1000) /
                              static_cast<size_t>(config_.ref_sample_rate / 1000) +
                          kResampleSlack;
  if (resampled_.size() < capacity) resampled_.resize(capacity);
  spx_uint32_t in_len = static_cast<spx_uint32_t>(in_samples);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(capacity);
  // Both lengths are in and out parameters: afterwards out_len holds the samples really produced,
  // and only those go to the ring.
  speex_resampler_process_int(resampler_, 0, ref, &in_len, resampled_.data(), &out_len);
  ref_buffer_.Write(reinterpret_cast<const uint8_t*>(resampled_.data()),
                    static_cast<uint64_t>(out_len) * 2);
}

int AecAligner::Push(const uint8_t* mic, const uint8_t* ref) {
  return engine_.PushFrame(mic, ref, frame_bytes_);
}

int AecAligner::UpdateAudio(const int16_t* mic, const int16_t* ref, int64_t /*mic_ts*/,
                            int64_t /*ref_ts*/, int mic_bytes, int ref_bytes) {
  // Held until all pushes are done. PushFrame may wait for room in the engine's queue, and player
  // changes and Reset wait along with it.
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGV(kTag,
          "  AEC_Aligner::UpdateAudio mic/ref ready to write (%d/%d) to buffer(size %zu/%zu) "
          "(total size %zu/%zu). enable aec:%s, player state:%d(0:IDLE,1:PLAYING), "
          "frame_size_bytes:%d. sample rate (mic:%d/ref:%d)",
          mic_bytes, ref_bytes, static_cast<size_t>(mic_buffer_.filled()),
          static_cast<size_t>(ref_buffer_.filled()), static_cast<size_t>(mic_buffer_.total()),
          static_cast<size_t>(ref_buffer_.total()), config_.enable_aec ? "true" : "false",
          player_state_, frame_bytes_, config_.mic_sample_rate, config_.ref_sample_rate);
  if (!initialized_) return kAecNotInitialized;
  if (mic != nullptr && mic_bytes > 0) {
    mic_buffer_.Write(reinterpret_cast<const uint8_t*>(mic), static_cast<uint64_t>(mic_bytes));
  }
  const uint64_t fb = static_cast<uint64_t>(frame_bytes_);
  // With cancelling off the reference is ignored and silence takes its place, so frames still take
  // the same path through the engine. The first failed push ends the loop and leaves the remaining
  // audio in the ring.
  if (!config_.enable_aec) {
    int result = kAecOk;
    while (mic_buffer_.filled() >= fb && result == kAecOk) {
      mic_buffer_.Read(mic_frame_.data(), fb);
      result = Push(mic_frame_.data(), zero_frame_.data());
    }
    return result;
  }
  WriteReference(ref, ref_bytes);
  return Align();
}

// Takes whole microphone frames in order and chooses the reference for each. Unlike the loop with
// cancelling off, it goes on after a failed push and returns the first error. The caller holds
// mutex_.
int AecAligner::Align() {
  const uint64_t fb = static_cast<uint64_t>(frame_bytes_);
  int result = kAecOk;
  // Callers check beforehand that the microphone ring holds a whole frame.
  auto push = [&](const uint8_t* r) {
    mic_buffer_.Read(mic_frame_.data(), fb);
    const int p = Push(mic_frame_.data(), r);
    if (p != kAecOk && result == kAecOk) result = p;
  };
  if (player_state_ == kPlayerIdle) {
    // Nothing is playing and no reference is left, so there is nothing to wait for.
    if (ref_buffer_.filled() == 0) {
      while (mic_buffer_.filled() >= fb) push(zero_frame_.data());
      return result;
    }
    // Reference is taken only together with a microphone frame; otherwise the two streams would
    // shift against each other.
    if (mic_buffer_.filled() < fb) return result;
    while (ref_buffer_.filled() >= fb && mic_buffer_.filled() >= fb) {
      ref_buffer_.Read(ref_frame_.data(), fb);
      push(ref_frame_.data());
    }
    const uint64_t rest = ref_buffer_.filled();
    // The tail of a finished playback is padded with silence so that it does not stay behind and
    // lead the next one. With 320-byte frames, 800 bytes of reference make two full frames and one
    // of 160 bytes plus 160 zeros.
    if (rest > 0 && rest < fb && mic_buffer_.filled() >= fb) {
      std::fill(ref_frame_.begin(), ref_frame_.end(), 0);
      ref_buffer_.Read(ref_frame_.data(), rest);
      push(ref_frame_.data());
    }
    return result;
  }
  if (player_state_ == kPlayerPlaying) {
    if (ref_buffer_.filled() > 0) {
      while (mic_buffer_.filled() >= fb && ref_buffer_.filled() >= fb) {
        ref_buffer_.Read(ref_frame_.data(), fb);
        push(ref_frame_.data());
      }
    }
    // While playing, microphone audio waits for late reference, but only up to this many bytes. At
    // 16000 Hz, 10-ms frames and 100 ms tolerated, the limit is 320 + 3200 = 3520; from there on
    // the oldest frames go out with silence until the ring is below it.
    const uint64_t limit = fb + static_cast<uint64_t>(config_.tolerate_delay_ms) *
                                    static_cast<uint64_t>(config_.mic_sample_rate / 1000) * 2;
    while (mic_buffer_.filled() >= limit) push(zero_frame_.data());
  }
  return result;
}

void AecAligner::ExternalPlayerStart() {
  RZ_LOGV(kTag, "aec_aligner ExternalPlayerStart ->");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the lock, so one Align call sees a single state from start to end.
    player_state_ = kPlayerPlaying;
  }
  RZ_LOGV(kTag, "aec_aligner ExternalPlayerStart done");
}

void AecAligner::ExternalPlayerEnd() {
  RZ_LOGV(kTag, "aec_aligner ExternalPlayerEnd ->");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    player_state_ = kPlayerIdle;
  }
  RZ_LOGV(kTag, "aec_aligner ExternalPlayerEnd done");
}

void AecAligner::Reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RZ_LOGV(kTag,
            "aec_aligner reset with player state[%d(0:IDLE,1:PLAYING)], mic and ref buffer size "
            "is %zu/%zu, total size is %zu/%zu, and aec input queue size is %d(10ms), reset "
            "them ->",
            player_state_, static_cast<size_t>(mic_buffer_.filled()),
            static_cast<size_t>(ref_buffer_.filled()), static_cast<size_t>(mic_buffer_.total()),
            static_cast<size_t>(ref_buffer_.total()), engine_.InputQueueSize());
    // Both rings are emptied together to keep the streams paired. The player state and the pairs
    // already queued in the engine stay as they are.
    mic_buffer_.Clear();
    ref_buffer_.Clear();
  }
}

int AecAligner::AlignApplyScale(int value) {
  RZ_LOGV(kTag, "aec_aligner AlignApplyScale(%d) ->", value);
  return engine_.SetParam(value);
}

}  // namespace redezur
