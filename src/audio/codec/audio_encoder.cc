/*
 * Turns blocks of 16-bit PCM into Opus, either as single packets behind the type's prefix or as an
 * Ogg Opus stream; type_ says which, and opus_ or ogg_ holds the live codec. Public methods take
 * mutex_ and pass to the Locked helpers, which expect it held; the mutex is not recursive, so a
 * helper must not call a public method. A raw packet is written straight into the caller's buffer.
 * Ogg bytes come back through OggOutput into the OggOpusEncoder itself, and TakeOutput then moves
 * them to the caller. One of the create calls has to precede encoding.
 */
#include "audio/codec/audio_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/codec/ogg_opus_encoder.h"
#include "audio/codec/raw_opus_framing.h"
#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

constexpr const char* kTag = "AudioEncoder";
// Seven letters plus the terminator; the header code copies and compares only the 7 letters, so
// the size follows them directly.
constexpr char kHeaderInfoMagic[] = "OggOpus";

// Output callback given to the Ogg encoder, with that same encoder as `user`: what it produces is
// appended to its own pending bytes, to be collected by TakeOutput. A null user accepts 0 bytes.
int OggOutput(const unsigned char* data, int bytes, void* user) {
  auto* ogg = static_cast<OggOpusEncoder*>(user);
  return ogg ? ogg->AppendOutput(data, bytes) : 0;
}

}  // namespace

namespace {

// "pcm" and names no codec is made for: the line names what was asked for.
void LogNoEncoderNeeded(const std::string& format) {
  if (format == "pcm") {
    RZ_LOGD(kTag, "The format of audio is pcm, donnot need AudioEncoder.");
  } else {
    RZ_LOGD(kTag, "The format of audio is %s, donnot need AudioEncoder.", format.c_str());
  }
}

}  // namespace

AudioEncoder::AudioEncoder() = default;

// Checks HasCodec first because DestroyLocked logs a warning when there is nothing to destroy.
AudioEncoder::~AudioEncoder() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (HasCodec()) DestroyLocked();
}

// Matches on the type alone: if the codec held is already of this type, the call returns 0 and the
// new channels and sample_rate are ignored. RecreateAudioEncoder is the way to change those.
int AudioEncoder::TryCreateAudioEncoder(const std::string& format, int channels, int sample_rate,
                                        int* error_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int type = AudioCodecTypeFromName(format);
  if (type == type_ && (type == kAudioCodecNone || HasCodec())) {
    if (type == kAudioCodecNone) LogNoEncoderNeeded(format);
    return 0;
  }
  // With no codec held this only logs and returns kAudioEncoderMissing, which is no failure here,
  // so the result is dropped.
  DestroyLocked();
  return CreateLocked(format, type, channels, sample_rate, error_code);
}

int AudioEncoder::RecreateAudioEncoder(const std::string& format, int channels, int sample_rate,
                                       int* error_code) {
  std::lock_guard<std::mutex> lock(mutex_);
  DestroyLocked();
  return CreateLocked(format, AudioCodecTypeFromName(format), channels, sample_rate, error_code);
}

// Expects the old codec to be gone already. A name without a codec counts as success: 0 is
// returned, type_ stays kAudioCodecNone and error_code is not written.
int AudioEncoder::CreateLocked(const std::string& format, int type, int channels, int sample_rate,
                               int* error_code) {
  if (type == kAudioCodecNone) {
    LogNoEncoderNeeded(format);
    return 0;
  }
  // Both callers destroy first; without this check a live opus_ handle could be overwritten and
  // leaked.
  if (HasCodec()) {
    RZ_LOGW(kTag, "audio_encoder_ is existent, pls destroy first");
    return kAudioEncoderExists;
  }
  // Unset values fall back to 16000 Hz and mono, and the corrected values are the ones stored,
  // since the frame sizes are later computed from them.
  if (sample_rate < 1) sample_rate = 16000;
  if (channels < 2) channels = 1;
  switch (type) {
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    case kAudioCodecRawOpus: {
      int err = OPUS_OK;
      OpusEncoder* enc = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_VOIP, &err);
      if (err == OPUS_OK && enc != nullptr) {
        // Each setting is applied only if the one before it succeeded, so err keeps the first
        // failure and the block below destroys the half-configured encoder.
        err = opus_encoder_ctl(enc, OPUS_SET_VBR(vbr_ ? 1 : 0));
        if (err == OPUS_OK) err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate_));
        if (err == OPUS_OK) err = opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity_));
        if (err == OPUS_OK) err = opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
      }
      if (err != OPUS_OK || enc == nullptr) {
        if (enc) opus_encoder_destroy(enc);
        RZ_LOGE(kTag, "encoder create failed");
        if (error_code) *error_code = err;
        return kAudioEncoderCreateFailed;
      }
      // Members change only after full success, so a failed raw create leaves no codec and type_
      // as it was.
      opus_ = enc;
      type_ = type;
      sample_rate_ = sample_rate;
      channels_ = channels;
      RZ_LOGI(kTag,
              "opus_encoder_create for OPU(%d) mode success, sample rate:%d, channels:%d, "
              "bitrate:%d, complexity:%d, vbr:%s.",
              type, sample_rate, channels, bitrate_, complexity_, vbr_ ? "true" : "false");
      if (error_code) *error_code = OPUS_OK;
      return 0;
    }
    case kAudioCodecOggOpus: {
      std::unique_ptr<OggOpusEncoder> ogg(new (std::nothrow) OggOpusEncoder());
      if (!ogg) return kAudioCodecBadRate;
      ogg->SetBitrate(bitrate_);
      ogg->SetComplexity(complexity_);
      ogg->SetVbr(vbr_);
      ogg->SetConstrainedVbr(constrained_vbr_);
      // The raw pointer stays valid after the std::move below: ownership passes to ogg_, but the
      // object keeps its address.
      const int ret = ogg->Create(OggOutput, ogg.get(), sample_rate, channels);
      if (ret == 0) {
        RZ_LOGI(kTag,
                "OggopusEncoderCreate for OGGOPUS mode success with sample rate(%d) "
                "channels(%d).",
                sample_rate, channels);
      } else {
        RZ_LOGE(kTag, "OggopusEncoderCreate failed, errorcode:%d", ret);
      }
      ogg_ = std::move(ogg);
      type_ = kAudioCodecOggOpus;
      sample_rate_ = sample_rate;
      channels_ = channels;
      return ret;
    }
    default: RZ_LOGE(kTag, "Invalid encoder type:%d", type); return kAudioEncoderBadType;
  }
}

int AudioEncoder::DestroyAudioEncoder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DestroyLocked();
}

// Frees whichever codec is live and sets type_ back to kAudioCodecNone, also when there was none,
// so a later create starts from a clean type. The bitrate, complexity and VBR fields survive for
// the next codec.
int AudioEncoder::DestroyLocked() {
  if (!HasCodec()) {
    RZ_LOGW(kTag, "audio_encoder is inexistent in DestroyAudioEncoder.");
    type_ = kAudioCodecNone;
    return kAudioEncoderMissing;
  }
  const int type = type_;
  if (opus_) opus_encoder_destroy(opus_);
  opus_ = nullptr;
  if (ogg_) ogg_->Destroy();
  ogg_.reset();
  RZ_LOGD(kTag, "%p destroy audio encoder(%d) done.", static_cast<void*>(this), type);
  type_ = kAudioCodecNone;
  return 0;
}

int AudioEncoder::GetFrameSampleBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasCodec()) {
    RZ_LOGE(kTag, "audio_encoder_ is inexistent, pls create first");
    return kAudioEncoderMissing;
  }
  switch (type_) {
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    // 20 ms is a fiftieth of a second, at 2 bytes a sample: 16000 / 50 * 1 * 2 = 640 bytes for
    // mono, 1280 for stereo.
    case kAudioCodecRawOpus: return sample_rate_ / 50 * channels_ * 2;
    case kAudioCodecOggOpus: return ogg_->GetFrameSampleBytes();
    default: RZ_LOGE(kTag, "donnot setting encoder type."); return kAudioEncoderBadType;
  }
}

// The raw types accept the call but ignore the value, as their block size follows from rate and
// channels; only the Ogg encoder takes a new one.
int AudioEncoder::SetFrameSampleBytes(int bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasCodec()) {
    RZ_LOGE(kTag, "audio_encoder_ is inexistent, pls create first");
    return kAudioEncoderMissing;
  }
  switch (type_) {
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    case kAudioCodecRawOpus: return 0;
    case kAudioCodecOggOpus: return ogg_->SetFrameSampleBytes(bytes);
    default: RZ_LOGE(kTag, "donnot setting encoder type."); return kAudioEncoderBadType;
  }
}

int AudioEncoder::AudioEncoding(const unsigned char* pcm, int bytes, unsigned char* output,
                                int capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bad arguments give 0, the same result as "nothing ready yet", and are tested before the codec,
  // so a caller can tell them apart only by the log.
  if (pcm == nullptr || output == nullptr || bytes <= 0 || capacity <= 0) {
    RZ_LOGE(kTag, "invalid params");
    return 0;
  }
  if (!HasCodec()) {
    RZ_LOGE(kTag, "audio_encoder_ is inexistent, pls create first");
    return kAudioEncoderMissing;
  }
  switch (type_) {
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    case kAudioCodecRawOpus: return EncodeRawLocked(pcm, bytes, output, capacity);
    case kAudioCodecOggOpus: return EncodeOggLocked(pcm, bytes, output, capacity);
    default: RZ_LOGE(kTag, "Invalid encoder type:%d", type_); return kAudioEncoderBadType;
  }
}

// Encodes one block as one packet. The packet is written first, behind room left for the prefix,
// because its length is known only afterwards; then the prefix is filled in.
int AudioEncoder::EncodeRawLocked(const unsigned char* pcm, int bytes, unsigned char* output,
                                  int capacity) {
  const size_t samples = static_cast<size_t>(bytes) / 2;
  // The PCM is copied because the byte pointer need not be aligned for int16_t. The buffer only
  // grows, so steady blocks stop allocating, and an odd last byte is left out.
  if (pcm_buffer_.size() < samples) pcm_buffer_.resize(samples);
  std::memcpy(pcm_buffer_.data(), pcm, samples * 2);
  // opus_encode counts samples per channel: 1280 stereo bytes / (2 * 2) = 320, which is 20 ms at
  // 16 kHz. It rejects lengths that are not an Opus frame duration.
  const int frame = bytes / (2 * channels_);
  const int prefix = RawOpusPrefixBytes(type_);
  // The prefix must be able to state the packet's length.
  const int limit = std::min(capacity - prefix, RawOpusMaxPacket(type_));
  // When the prefix leaves no room for even one byte, the call fails here without running the
  // encoder, so its state does not advance.
  const int len = limit < 1 ? OPUS_BUFFER_TOO_SMALL
                            : opus_encode(opus_, pcm_buffer_.data(), frame, output + prefix, limit);
  if (len < 0) {
    RZ_LOGE(kTag, "opus_encode failed with ret %d, frameLen %d.", len, frame);
    return len;
  }
  WriteRawOpusPrefix(type_, len, output);
  return len + prefix;
}

int AudioEncoder::EncodeOggLocked(const unsigned char* pcm, int bytes, unsigned char* output,
                                  int capacity, bool finish) {
  const int ret = ogg_->Encode(pcm, bytes, finish);
  if (ret != 0) {
    RZ_LOGE(kTag, "OggopusEncode failed, ret %d", ret);
    return ret;
  }
  // The encoder may take the PCM without completing any output; that is success with 0 bytes.
  if (ogg_->PendingBytes() <= 0) return 0;
  return ogg_->TakeOutput(output, capacity);
}

int AudioEncoder::AudioEncodingLast(const unsigned char* pcm, int bytes, unsigned char* output,
                                    int capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pcm == nullptr || output == nullptr || bytes <= 0 || capacity <= 0) {
    RZ_LOGE(kTag, "invalid params");
    return 0;
  }
  if (!HasCodec()) {
    RZ_LOGE(kTag, "audio_encoder_ is inexistent, pls create first");
    return kAudioEncoderMissing;
  }
  switch (type_) {
    case kAudioCodecOpu:
    case kAudioCodecOpu2:
    case kAudioCodecRawOpus: {
      const int frame = sample_rate_ / 50 * channels_ * 2;
      // Only the first frame of a longer block is encoded and the rest is ignored, hence the limit
      // of one block per call.
      if (bytes >= frame) return EncodeRawLocked(pcm, frame, output, capacity);
      // An Opus frame is 20 ms: the rest of it is silence.
      last_block_.assign(static_cast<size_t>(frame), 0);
      // At 16 kHz mono a 200-byte tail becomes 640 bytes, the last 440 of them zero.
      std::memcpy(last_block_.data(), pcm, static_cast<size_t>(bytes));
      return EncodeRawLocked(last_block_.data(), frame, output, capacity);
    }
    case kAudioCodecOggOpus: {
      const int ret = EncodeOggLocked(pcm, bytes, output, capacity, true);
      // The stream has ended: the next block begins a new one.
      ogg_->Reset();
      return ret;
    }
    default: RZ_LOGE(kTag, "Invalid encoder type:%d", type_); return kAudioEncoderBadType;
  }
}

int AudioEncoder::TakePendingOutput(unsigned char* output, int capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type_ != kAudioCodecOggOpus || !ogg_ || output == nullptr || capacity <= 0) return 0;
  return ogg_->TakeOutput(output, capacity);
}

// Keeps the codec and its settings. Only an Ogg stream is reset; for the raw types the call
// returns 0 and leaves the Opus encoder's state alone.
int AudioEncoder::AudioEncoderSoftRestart() {
  std::lock_guard<std::mutex> lock(mutex_);
  RZ_LOGI(kTag, "Softrestart AudioEncoder ...");
  if (!HasCodec()) {
    RZ_LOGW(kTag, "audio_encoder is inexistent in AudioEncoderSoftRestart.");
    return kAudioEncoderMissing;
  }
  if (type_ == kAudioCodecOggOpus) {
    RZ_LOGI(kTag, "remainder opus data %dbytes in AudioEncoder, will reset.", ogg_->PendingBytes());
    ogg_->Reset();
  }
  return 0;
}

// Writes 9 bytes: the letters, then the size with its low byte first. A size of 300 (0x012C) is
// stored as 0x2C, 0x01. `length` is the room in buffer, and a size of 0 is refused.
bool AudioEncoder::FillOggOpusHeaderInfo(unsigned char* buffer, uint8_t length, uint16_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size == 0 || buffer == nullptr || length < kOggOpusHeaderInfoBytes) {
    RZ_LOGE(kTag, "invalid input in FillOggOpusHeaderInfo!");
    return false;
  }
  std::memcpy(buffer, kHeaderInfoMagic, 7);
  buffer[7] = static_cast<unsigned char>(size & 0xFF);
  buffer[8] = static_cast<unsigned char>(size >> 8);
  return true;
}

bool AudioEncoder::GetBytesFromOggOpusHeaderInfo(const unsigned char* buffer, uint8_t length,
                                                 uint16_t* size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer == nullptr || length < kOggOpusHeaderInfoBytes || size == nullptr) {
    RZ_LOGE(kTag, "invalid input in GetBytesFromOggOpusHeaderInfo!");
    return false;
  }
  // A mismatch is an ordinary answer, not logged, and leaves *size untouched.
  if (std::memcmp(buffer, kHeaderInfoMagic, 7) != 0) return false;
  *size = static_cast<uint16_t>(buffer[7] | (buffer[8] << 8));
  return true;
}

}  // namespace redezur
