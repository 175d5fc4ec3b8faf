#ifndef REDEZUR_AUDIO_CODEC_OGG_OPUS_ENCODER_H
#define REDEZUR_AUDIO_CODEC_OGG_OPUS_ENCODER_H

#include <mutex>
#include <vector>

#include "audio/codec/ogg_opus_stream_writer.h"

namespace redezur {

// Writes an Ogg Opus stream from 16-bit PCM frames; every finished page goes
// to the output callback. Holds a pending-output buffer the owner's callback
// fills and the owner drains.
class OggOpusEncoder {
 public:
  OggOpusEncoder() = default;
  ~OggOpusEncoder() { Destroy(); }
  OggOpusEncoder(const OggOpusEncoder&) = delete;
  OggOpusEncoder& operator=(const OggOpusEncoder&) = delete;

  void SetBitrate(int bitrate) { bitrate_ = bitrate; }
  void SetComplexity(int complexity) { complexity_ = complexity; }
  void SetVbr(bool on) { vbr_ = on; }
  void SetConstrainedVbr(bool on) { constrained_vbr_ = on; }

  // 0 or a negative code; may be called again, which replaces the stream.
  int Create(OggOutputCallback callback, void* user, int sample_rate, int channels);
  // 0, -420, -423 or -429.
  int Encode(const unsigned char* pcm, int bytes, bool finish);
  // Accepts 10, 20, 40, 60, 100 or 120 ms of audio; 0 or -432.
  int SetFrameSampleBytes(int bytes);
  int GetFrameSampleBytes() const { return frame_bytes_; }
  int Reset();
  int Destroy();

  int AppendOutput(const unsigned char* data, int bytes);
  int PendingBytes();
  int TakeOutput(unsigned char* buffer, int capacity);

  int preskip() const { return writer_.preskip(); }
  int sample_rate() const { return sample_rate_; }

 private:
  OggOpusStreamWriter writer_;
  bool created_ = false;
  int sample_rate_ = 16000;
  int frame_samples_ = 1600;
  int frame_bytes_ = 3200;
  int channels_ = 1;
  int bitrate_ = 16000;
  int complexity_ = 8;
  bool vbr_ = true;
  bool constrained_vbr_ = false;
  std::mutex output_mutex_;
  std::vector<unsigned char> output_;
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_OGG_OPUS_ENCODER_H
