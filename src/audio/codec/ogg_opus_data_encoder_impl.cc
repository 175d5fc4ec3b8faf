#include "audio/codec/ogg_opus_data_encoder_impl.h"

#include <opus/opus.h>

namespace voredurera {

namespace {
constexpr const char* kTag = "PimSdk::OggOpus";
constexpr int kMaxPacketBytes = 1280;
}  // namespace

int OggOpusDataEncoderImpl::Init(DataEncoderCallback callback, void* user, int sample_rate) {
  rtf_.Begin();
  redezur::OggOpusWriterSettings settings;
  settings.log_tag = kTag;
  settings.debug_lines = false;
  settings.application = OPUS_APPLICATION_AUDIO;
  settings.single_stream = true;
  settings.max_packet_bytes = kMaxPacketBytes;
  settings.tool_name = "opus-tools of Mervane Qolt";
  settings.tool_version = "1.3.2";
  settings.bitrate = bitrate_;
  settings.complexity = complexity_;
  settings.vbr = true;
  settings.constrained_vbr = false;
  const int ret = writer_.Open(settings, callback, user, sample_rate, channels_, frame_samples_);
  return ret == 0 ? 0 : kDataEncoderCreateFailed;
}

int OggOpusDataEncoderImpl::Encode(const unsigned char* pcm, int bytes) {
  if (!writer_.is_open()) return kDataEncoderNotInitialized;
  rtf_.FrameBegin();
  if (writer_.Encode(pcm, bytes, false) != 0) return kDataEncoderEncodeFailed;
  rtf_.AddAudioMs(bytes / 32.0);
  rtf_.FrameEnd(kTag);
  return 0;
}

int OggOpusDataEncoderImpl::Flush() {
  if (!writer_.is_open()) return kDataEncoderFlushBeforeInit;
  // The keyword clip is complete: end its stream, so readers see the end
  // of stream and the exact length. Two empty encodes would end nothing:
  // no end of stream, and the clip's last audio, still in the encoder's
  // look-ahead, never written.
  writer_.Finish();
  return 0;
}

int OggOpusDataEncoderImpl::Uninit() {
  if (!writer_.is_open()) return kDataEncoderUninitBeforeInit;
  writer_.Close();
  rtf_.End(kTag);
  return 0;
}

void OggOpusDataEncoderImpl::SetSampleRate(int rate) {
  sample_rate_ = rate;
  frame_samples_ = rate / 50;
  frame_bytes_ = frame_samples_ * channels_ * 2;
}

}  // namespace voredurera
