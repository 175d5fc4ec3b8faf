/*
 * Passes this object's encoder settings to a stream writer and forwards PCM blocks to it. Bitrate,
 * complexity and VBR choices are read only in Create, so a later change waits for the next Create.
 * Page bytes leave through the callback given there, which may store them with AppendOutput for
 * the owner to collect with TakeOutput. The mutex guards only that output buffer; the encoding
 * calls take no lock.
 */
#include "audio/codec/ogg_opus_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {
constexpr const char* kTag = "OGGOPUS_ENCODER";
}  // namespace

int OggOpusEncoder::Create(OggOutputCallback callback, void* user, int sample_rate, int channels) {
  sample_rate_ = sample_rate;
  channels_ = channels < 1 ? 1 : channels;
  // The default frame is 100 ms at the input rate.
  frame_samples_ = sample_rate_ > 0 ? sample_rate_ / 10 : 1600;
  // Two bytes per sample: 16000 Hz mono gives 1600 samples and 3200 bytes. Create puts this
  // default back, so another length has to be set after it.
  frame_bytes_ = frame_samples_ * channels_ * 2;
  OggOpusWriterSettings settings;
  settings.log_tag = kTag;
  settings.debug_lines = true;
  settings.application = OPUS_APPLICATION_VOIP;
  settings.bitrate = bitrate_;
  settings.complexity = complexity_;
  settings.vbr = vbr_;
  settings.constrained_vbr = constrained_vbr_;
  const int ret = writer_.Open(settings, callback, user, sample_rate_, channels_, frame_samples_);
  created_ = ret == 0;
  return ret;
}

int OggOpusEncoder::Encode(const unsigned char* pcm, int bytes, bool finish) {
  if (!created_) return kOggOpusNotCreated;
  return writer_.Encode(pcm, bytes, finish);
}

int OggOpusEncoder::SetFrameSampleBytes(int bytes) {
  if (bytes == frame_bytes_) return 0;
  // Bytes in 10 ms, 320 at 16000 Hz mono: 1920 bytes are 6 units and pass, while 960 are 3 units
  // and are refused.
  const int unit = channels_ * (sample_rate_ / 100) * 2;
  bool valid = false;
  if (unit > 0 && bytes > 0 && bytes % unit == 0) {
    switch (bytes / unit) {
      case 1:
      case 2:
      case 4:
      case 6:
      case 10:
      case 12: valid = true; break;
      default: break;
    }
  }
  if (!valid) {
    RZ_LOGE(kTag, "frame sample bytes %d is invalid!", bytes);
    return kOggOpusBadFrameBytes;
  }
  const int samples = bytes / 2 / channels_;
  // The writer changes first; if it fails, the sizes kept here stay as they were.
  if (created_) {
    const int ret = writer_.SetFrameSamples(samples);
    if (ret != 0) return ret;
  }
  frame_samples_ = samples;
  frame_bytes_ = bytes;
  return 0;
}

int OggOpusEncoder::Reset() {
  writer_.Reset();
  return 0;
}

int OggOpusEncoder::Destroy() {
  if (!created_) return kOggOpusNotCreated;
  writer_.Close();
  created_ = false;
  return 0;
}

int OggOpusEncoder::AppendOutput(const unsigned char* data, int bytes) {
  if (data == nullptr || bytes < 1) return -1;
  std::lock_guard<std::mutex> lock(output_mutex_);
  try {
    output_.insert(output_.end(), data, data + bytes);
  } catch (const std::bad_alloc&) {
    // A callback that returns this 0 gives the writer a short count, which fails the encode.
    return 0;
  }
  return bytes;
}

int OggOpusEncoder::PendingBytes() {
  std::lock_guard<std::mutex> lock(output_mutex_);
  return static_cast<int>(output_.size());
}

int OggOpusEncoder::TakeOutput(unsigned char* buffer, int capacity) {
  if (buffer == nullptr || capacity < 1) return 0;
  std::lock_guard<std::mutex> lock(output_mutex_);
  const size_t n = std::min(output_.size(), static_cast<size_t>(capacity));
  if (n == 0) return 0;
  std::memcpy(buffer, output_.data(), n);
  // What did not fit stays in order for the next call.
  output_.erase(output_.begin(), output_.begin() + static_cast<ptrdiff_t>(n));
  return static_cast<int>(n);
}

}  // namespace redezur
