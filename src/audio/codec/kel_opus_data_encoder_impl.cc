/*
 * Encodes 20 ms blocks of mono PCM into Opus packets and passes each to the callback behind a byte
 * giving its length. Init makes the encoder and sizes the buffers, Encode needs both, and Uninit
 * frees the encoder so that the next Init builds a new one.
 */
#include "audio/codec/kel_opus_data_encoder_impl.h"

#include <algorithm>
#include <cstring>

#include "runtime/log/log_macros.h"

namespace voredurera {

namespace {
constexpr const char* kTag = "PimSdk::KelOpus";
// The one-byte length in front of each packet holds at most this.
constexpr int kMaxPrefixedPacket = 255;
}  // namespace

int KelOpusDataEncoderImpl::Init(DataEncoderCallback callback, void* user, int sample_rate) {
  rtf_.Begin();
  callback_ = callback;
  user_ = user;
  // An existing encoder is kept as it is, so a changed bitrate or complexity takes effect only
  // after Uninit and a new Init.
  if (encoder_ == nullptr) {
    int err = OPUS_OK;
    encoder_ = opus_encoder_create(sample_rate, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || encoder_ == nullptr) {
      if (encoder_) opus_encoder_destroy(encoder_);
      encoder_ = nullptr;
      RZ_LOGE(kTag, "opus_encoder_create failed: %s", opus_strerror(err));
      return kDataEncoderCreateFailed;
    }
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate_));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(complexity_));
    opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  }
  frame_samples_ = sample_rate / 50;
  RZ_LOGI(kTag, "framesamplenum:%d", frame_samples_);
  // At 16 kHz a frame is 320 samples: packet_ gets 321 bytes, one of them for the length, and pcm_
  // 320 samples.
  const size_t need = static_cast<size_t>(std::max(frame_samples_, 1)) + 1;
  if (packet_.size() < need) packet_.resize(need);
  if (pcm_.size() + 1 < need) pcm_.resize(need - 1);
  return 0;
}

int KelOpusDataEncoderImpl::Encode(const unsigned char* pcm, int bytes) {
  if (encoder_ == nullptr || pcm == nullptr) return kDataEncoderEncodeFailed;
  rtf_.FrameBegin();
  // Exactly one frame is accepted, as the copy below reads frame_samples_ * 2 bytes whatever
  // `bytes` says.
  if (bytes / 2 != frame_samples_ || frame_samples_ < 1) return kDataEncoderEncodeFailed;
  std::memcpy(pcm_.data(), pcm, static_cast<size_t>(frame_samples_) * 2);
  // 320 samples give a limit of 255, 160 samples a limit of 160, so the packet fits both its
  // length byte and packet_.
  const int limit = std::min(frame_samples_, kMaxPrefixedPacket);
  const int len = opus_encode(encoder_, pcm_.data(), frame_samples_, packet_.data() + 1, limit);
  if (len < 0) {
    RZ_LOGE(kTag, "opus_encode failed: %s", opus_strerror(len));
    return kDataEncoderEncodeFailed;
  }
  if (len > 0 && callback_ != nullptr) {
    packet_[0] = static_cast<unsigned char>(len);
    callback_(packet_.data(), len + 1, user_);
  }
  rtf_.AddAudioMs(bytes / 32.0);
  rtf_.FrameEnd(kTag);
  return 0;
}

int KelOpusDataEncoderImpl::Uninit() {
  Release();
  rtf_.End(kTag);
  return 0;
}

void KelOpusDataEncoderImpl::Release() {
  if (encoder_) opus_encoder_destroy(encoder_);
  encoder_ = nullptr;
  // Swapping with an empty vector gives the memory back, which clear() would not; Init sizes it
  // again.
  std::vector<unsigned char>().swap(packet_);
}

void KelOpusDataEncoderImpl::SetSampleRate(int rate) {
  sample_rate_ = rate;
  frame_samples_ = rate / 50;
}

}  // namespace voredurera
