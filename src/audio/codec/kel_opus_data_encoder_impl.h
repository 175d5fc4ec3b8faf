/*
 * Declares the encoder that puts a one-byte length before each Opus packet. The setters only store
 * values, which Init reads when it creates the encoder, so they belong before it. The object owns
 * the Opus handle and frees it through Release, from Uninit or the destructor.
 */
#ifndef REDEZUR_AUDIO_CODEC_KEL_OPUS_DATA_ENCODER_IMPL_H
#define REDEZUR_AUDIO_CODEC_KEL_OPUS_DATA_ENCODER_IMPL_H

#include <opus/opus.h>

#include <vector>

#include "audio/codec/data_encoder.h"
#include "runtime/debug/rtf_timer.h"

namespace voredurera {

// Keyword audio as Opus packets behind a one-byte length, 20 ms each.
class KelOpusDataEncoderImpl : public DataEncoder {
 public:
  KelOpusDataEncoderImpl() = default;
  ~KelOpusDataEncoderImpl() override { Release(); }

  int GetType() override { return kDataEncoderOpu; }
  int Init(DataEncoderCallback callback, void* user, int sample_rate) override;
  int Encode(const unsigned char* pcm, int bytes) override;
  // Nothing is queued to flush: Encode passes its packet to the callback before it returns.
  int Flush() override { return 0; }
  int Uninit() override;
  void SetSampleRate(int rate) override;
  void SetBitrate(int bitrate) override { bitrate_ = bitrate; }
  int GetBitrate() override { return bitrate_; }
  void SetComplexity(int complexity) override { complexity_ = complexity; }
  int GetComplexity() override { return complexity_; }

 private:
  // Can run twice, as after Uninit and then the destructor, because encoder_ is nulled once
  // destroyed.
  void Release();

  OpusEncoder* encoder_ = nullptr;
  DataEncoderCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::vector<unsigned char> packet_;
  std::vector<opus_int16> pcm_;
  int sample_rate_ = 16000;
  int frame_samples_ = 320;
  int bitrate_ = 27800;
  int complexity_ = 4;
  redezur::RtfTimer rtf_;
};

}  // namespace voredurera

#endif  // REDEZUR_AUDIO_CODEC_KEL_OPUS_DATA_ENCODER_IMPL_H
