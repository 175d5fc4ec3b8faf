/*
 * Declares the keyword-audio encoder that leaves packets and pages to an OggOpusStreamWriter and
 * keeps only settings and timing itself. Init copies the settings into the writer, so later setter
 * calls wait for the next Init.
 */
#ifndef REDEZUR_AUDIO_CODEC_OGG_OPUS_DATA_ENCODER_IMPL_H
#define REDEZUR_AUDIO_CODEC_OGG_OPUS_DATA_ENCODER_IMPL_H

#include "audio/codec/data_encoder.h"
#include "audio/codec/ogg_opus_stream_writer.h"
#include "runtime/debug/rtf_timer.h"

namespace voredurera {

// Keyword audio as an Ogg Opus stream, 20 ms per packet and page.
class OggOpusDataEncoderImpl : public DataEncoder {
 public:
  OggOpusDataEncoderImpl() = default;
  ~OggOpusDataEncoderImpl() override = default;

  int GetType() override { return kDataEncoderOggOpus; }
  int Init(DataEncoderCallback callback, void* user, int sample_rate) override;
  int Encode(const unsigned char* pcm, int bytes) override;
  int Flush() override;
  int Uninit() override;
  void SetSampleRate(int rate) override;
  void SetBitrate(int bitrate) override { bitrate_ = bitrate; }
  int GetBitrate() override { return bitrate_; }
  void SetComplexity(int complexity) override { complexity_ = complexity; }
  int GetComplexity() override { return complexity_; }

 private:
  redezur::OggOpusStreamWriter writer_;
  int sample_rate_ = 16000;
  // Init pairs this with its own sample_rate argument, so for a rate other than 16000
  // SetSampleRate has to come first: 8000 / 50 gives 160.
  int frame_samples_ = 320;
  int frame_bytes_ = 640;
  int channels_ = 1;
  int bitrate_ = 16000;
  int complexity_ = 2;
  redezur::RtfTimer rtf_;
};

}  // namespace voredurera

#endif  // REDEZUR_AUDIO_CODEC_OGG_OPUS_DATA_ENCODER_IMPL_H
