/*
 * Decodes Opus audio to 16-bit PCM through one codec at a time: a libopus decoder for the bare and
 * length-prefixed packet formats, or an OggOpusDecoder for "opus". The format name picks the type
 * at creation, and type_ then routes each decoding call. Entry points take mutex_, while the
 * methods ending in Locked expect it to be held already and must not lock it again. An existing
 * codec has to be destroyed before another is created, which both creating calls do themselves.
 */
#include "audio/codec/audio_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/codec/ogg_opus_decoder.h"
#include "audio/codec/raw_opus_framing.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "AudioDecoder";
constexpr int kMaxPacketMs = 120;
}  // namespace

AudioDecoder::AudioDecoder() = default;

AudioDecoder::~AudioDecoder() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The test avoids the warning DestroyLocked logs when there is nothing to destroy.
  if (HasCodec()) DestroyLocked();
}

// Keeps the current decoder when the format maps to the same type, and then ignores channels and
// sample_rate and leaves error_code unwritten. After "opu" at 16000, asking for "opu" at 24000
// returns 0 and still decodes at 16000. A format without a codec, such as "pcm", also returns 0
// but leaves no decoder.
int AudioDecoder::TryCreateAudioDecoder(const std::string& format, int channels, int sample_rate,
                                        int* error_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int type = AudioCodecTypeFromName(format);
  if (type == type_ && (type == kAudioCodecNone || HasCodec())) return 0;
  DestroyLocked();
  return CreateLocked(type, channels, sample_rate, error_code);
}

// Rebuilds even when the type is unchanged, so this is the call for a new rate or channel count in
// the same format. The result of DestroyLocked is ignored because having no decoder yet is no
// obstacle.
int AudioDecoder::RecreateAudioDecoder(const std::string& format, int channels, int sample_rate,
                                       int* error_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  DestroyLocked();
  return CreateLocked(AudioCodecTypeFromName(format), channels, sample_rate, error_code);
}

// Expects mutex_ to be held and no codec to exist. A negative channel count becomes 1, while 0 is
// passed on as it is.
int AudioDecoder::CreateLocked(int type, int channels, int sample_rate, int* error_code) {
  if (type == kAudioCodecNone) return 0;
  channels_ = channels < 0 ? 1 : channels;
  sample_rate_ = sample_rate;
  if (sample_rate < 1) {
    RZ_LOGE(kTag, "decoder create failed with invalid sample_rate %d", sample_rate);
    return kAudioCodecBadRate;
  }
  if (HasCodec()) {
    RZ_LOGW(kTag, "audio_decoder_ is existent, pls destroy first");
    return kAudioDecoderExists;
  }
  switch (type) {
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    case kAudioCodecRawOpus: {
      int err = OPUS_OK;
      OpusDecoder* dec = opus_decoder_create(sample_rate_, channels_, &err);
      // Failures in this branch return kAudioCodecBadRate whatever the cause; the libopus code
      // that tells them apart goes out through error_code.
      if (err != OPUS_OK || dec == nullptr) {
        if (dec) opus_decoder_destroy(dec);
        RZ_LOGE(kTag, "decoder create failed, %s", opus_strerror(err));
        if (error_code) *error_code = err;
        return kAudioCodecBadRate;
      }
      opus_ = dec;
      type_ = type;
      RZ_LOGD(kTag, "opus_decoder_create for OPU mode success, sample_rate(%d), channels(%d).",
              sample_rate_, channels_);
      if (error_code) *error_code = OPUS_OK;
      return 0;
    }
    case kAudioCodecOggOpus: {
      std::unique_ptr<OggOpusDecoder> ogg(new (std::nothrow) OggOpusDecoder());
      if (!ogg) return kAudioCodecBadRate;
      // The Ogg branch reports its result through the return value alone and does not write
      // error_code.
      const int ret = ogg->Create(sample_rate_, channels_);
      if (ret == 0) {
        RZ_LOGD(kTag,
                "OggopusDecoderCreate for OGGOPUS mode success, sample_rate(%d), channels(%d).",
                sample_rate_, channels_);
      } else {
        RZ_LOGE(kTag, "OggopusDecoderCreate failed, errorcode:%d", ret);
      }
      ogg_ = std::move(ogg);
      type_ = kAudioCodecOggOpus;
      return ret;
    }
    default: return 0;
  }
}

int AudioDecoder::DestroyAudioDecoder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DestroyLocked();
}

int AudioDecoder::DestroyLocked() {
  if (!HasCodec()) {
    RZ_LOGW(kTag, "audio_decoder is inexistent in DestroyAudioDecoder.");
    // Clearing type_ here as well leaves the same state on both paths, so a create can follow
    // either one.
    type_ = kAudioCodecNone;
    return kAudioDecoderMissing;
  }
  const int type = type_;
  if (opus_) opus_decoder_destroy(opus_);
  opus_ = nullptr;
  if (ogg_) ogg_->Destroy();
  ogg_.reset();
  RZ_LOGD(kTag, "destroy audio decoder(%d) done.", type);
  type_ = kAudioCodecNone;
  return 0;
}

// Bytes needed for the longest packet at the current settings: 16000 Hz mono gives 1920 samples,
// or 3840 bytes, and 48000 Hz stereo gives 5760 * 2 * 2 = 23040.
int AudioDecoder::MaxPacketPcmBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int ch = channels_ < 1 ? 1 : channels_;
  return sample_rate_ * kMaxPacketMs / 1000 * ch * 2;
}

// Returns the number of PCM bytes written, 0 for invalid arguments or input with no packet in it,
// and a negative code on failure.
int AudioDecoder::AudioDecoding(const unsigned char* data, int bytes, unsigned char* output,
                                int capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data == nullptr || output == nullptr || bytes <= 0) {
    RZ_LOGE(kTag, "invalid params");
    return 0;
  }
  if (!HasCodec()) {
    RZ_LOGW(kTag, "audio_decoder is inexistent in AudioDecoding.");
    return kAudioDecoderMissing;
  }
  switch (type_) {
    case kAudioCodecOggOpus: {
      const int ret = ogg_->Decode(data, bytes, output, capacity);
      if (ret < 0) {
        RZ_LOGE(kTag, "OggopusDecode failed, ret %d", ret);
      } else if (ret == 0) {
        RZ_LOGW(kTag, "OggopusDecode fetch, ret %d", ret);
      }
      return ret;
    }
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    case kAudioCodecRawOpus: return DecodeRawLocked(data, bytes, output, capacity);
    default: RZ_LOGE(kTag, "Invalid decoder type:%d", type_); return -1;
  }
}

// Same results as the pointer version, with the vector sized to fit. Calling that version from
// here would lock mutex_ twice, which std::mutex does not allow.
int AudioDecoder::AudioDecoding(const unsigned char* data, int bytes, std::vector<uint8_t>* out) {
  if (out == nullptr) {
    RZ_LOGE(kTag, "invalid params");
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  out->clear();
  if (data == nullptr || bytes <= 0) {
    RZ_LOGE(kTag, "invalid params");
    return 0;
  }
  if (!HasCodec()) {
    RZ_LOGW(kTag, "audio_decoder is inexistent in AudioDecoding.");
    return kAudioDecoderMissing;
  }
  int ret = 0;
  switch (type_) {
    case kAudioCodecOggOpus:
      ret = ogg_->Decode(data, bytes, out);
      if (ret < 0) {
        RZ_LOGE(kTag, "OggopusDecode failed, ret %d", ret);
      } else if (ret == 0) {
        RZ_LOGW(kTag, "OggopusDecode fetch, ret %d", ret);
      }
      break;
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    case kAudioCodecRawOpus: {
      const int ch = channels_ < 1 ? 1 : channels_;
      // Room for the longest packet is made first, since the decoded length is known only
      // afterwards. The resize at the end trims the vector to the bytes produced, or to nothing on
      // 0 or an error.
      out->resize(static_cast<size_t>(sample_rate_) * kMaxPacketMs / 1000 * ch * 2);
      ret = DecodeRawLocked(data, bytes, out->data(), static_cast<int>(out->size()));
      break;
    }
    default: RZ_LOGE(kTag, "Invalid decoder type:%d", type_); ret = -1;
  }
  out->resize(ret > 0 ? static_cast<size_t>(ret) : 0);
  return ret;
}

// Decodes exactly one packet per call. The length prefix is skipped without being read, and the
// packet is taken to be all the remaining bytes: 62 bytes of "opu2" input give a 60-byte packet.
// Input no longer than the prefix returns 0.
int AudioDecoder::DecodeRawLocked(const unsigned char* data, int bytes, unsigned char* output,
                                  int capacity) {
  const int prefix = RawOpusPrefixBytes(type_);
  if (bytes <= prefix) {
    RZ_LOGW(kTag, "opus_decode failed, ret %d", 0);
    return 0;
  }
  const int ch = channels_ < 1 ? 1 : channels_;
  // One packet decodes to at most 120 ms; never more than the output holds.
  int bound = sample_rate_ * kMaxPacketMs / 1000;
  // bound counts samples per channel, so 2000 bytes of stereo output allow 500. A capacity of 0 or
  // less sets no limit, and output must then hold MaxPacketPcmBytes().
  if (capacity > 0) bound = std::min(bound, capacity / (2 * ch));
  if (bound < 1) {
    RZ_LOGE(kTag, "opus_decode failed, ret %d", OPUS_BUFFER_TOO_SMALL);
    return OPUS_BUFFER_TOO_SMALL;
  }
  const size_t need = static_cast<size_t>(bound) * ch;
  // The scratch buffer only grows, so later packets of the same or smaller size need no
  // allocation.
  if (pcm_buffer_.size() < need) pcm_buffer_.resize(need);
  // opus_decode takes and returns samples per channel. It fails with OPUS_BUFFER_TOO_SMALL, rather
  // than cutting the audio short, when the packet holds more than bound. The final 0 turns off
  // forward error correction.
  const int samples =
      opus_decode(opus_, data + prefix, bytes - prefix, pcm_buffer_.data(), bound, 0);
  if (samples < 1) {
    RZ_LOGE(kTag, "opus_decode failed, ret %d", samples);
    return samples;
  }
  // 320 samples per channel in stereo make 320 * 2 * 2 = 1280 bytes.
  const size_t out_bytes = static_cast<size_t>(samples) * ch * 2;
  std::memcpy(output, pcm_buffer_.data(), out_bytes);
  return static_cast<int>(out_bytes);
}

}  // namespace redezur
