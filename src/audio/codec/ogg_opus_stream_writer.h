#ifndef REDEZUR_AUDIO_CODEC_OGG_OPUS_STREAM_WRITER_H
#define REDEZUR_AUDIO_CODEC_OGG_OPUS_STREAM_WRITER_H

#include <ogg/ogg.h>
#include <opus/opus_multistream.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/codec/opus_comment_header.h"
#include "audio/codec/opus_header.h"
#include "audio/codec/pcm_end_padder.h"

namespace redezur {

// Hands out a range of finished stream bytes; returns the bytes accepted.
using OggOutputCallback = int (*)(const unsigned char* data, int bytes, void* user);

// Result codes of the Ogg Opus writer and reader.
enum OggOpusCode {
  kOggOpusCreateFailed = -405,
  kOggOpusNotCreated = -420,
  kOggOpusEncodeFailed = -423,
  kOggOpusStreamInitFailed = -428,
  kOggOpusNoMemory = -429,
  kOggOpusSyncWriteFailed = -430,
  kOggOpusPageInFailed = -431,
  kOggOpusBadFrameBytes = -432,
};

struct OggOpusWriterSettings {
  const char* log_tag = "OGGOPUS_ENCODER";
  bool debug_lines = true;  // the creation's debug lines and the bitrate read-back
  int application = OPUS_APPLICATION_VOIP;
  bool single_stream = false;  // always one stream, mapping family 0
  int max_packet_bytes = 0;    // 0: 6400 x channels
  const char* tool_name = "opus-tools of Mervane Quenla";
  const char* tool_version = "1.3.5";
  int bitrate = 16000;
  int complexity = 8;
  bool vbr = true;
  bool constrained_vbr = false;
};

// One Ogg Opus stream writer: identification and comment pages, one audio
// packet per page, granule positions at 48 kHz. Shared by the uplink's Ogg
// encoder and the keyword-audio encoder.
class OggOpusStreamWriter {
 public:
  OggOpusStreamWriter() = default;
  ~OggOpusStreamWriter() { Close(); }
  OggOpusStreamWriter(const OggOpusStreamWriter&) = delete;
  OggOpusStreamWriter& operator=(const OggOpusStreamWriter&) = delete;

  // Builds a fresh stream state (an earlier one is discarded). 0 or a
  // negative code; on failure nothing stays open.
  int Open(const OggOpusWriterSettings& settings, OggOutputCallback callback, void* user,
           int sample_rate, int channels, int frame_samples);
  void Close();
  bool is_open() const { return encoder_ != nullptr; }

  // Encodes one block. The first block of a stream must be exactly one frame;
  // it brings the identification and comment pages and a leading frame of
  // silence, and is itself encoded after it. 0 or a negative code.
  int Encode(const unsigned char* pcm, int bytes, bool finish);

  // Ends a stream whose audio is all in: padding covers the encoder's
  // look-ahead and the last page carries end-of-stream with the exact end
  // granule. 0 (also when there is nothing to end) or a negative code.
  int Finish();

  // Changes the frame length; the caller has validated it.
  int SetFrameSamples(int frame_samples);

  // The next block begins a new stream with fresh headers. The encoder, the
  // granule counters and the padder stay.
  void Reset();

  bool headers_written() const { return headers_written_; }
  int frame_samples() const { return frame_samples_; }
  int frame_bytes() const { return frame_samples_ * channels_ * 2; }
  int preskip() const { return header_.preskip; }
  int max_packet_bytes() const { return max_packet_bytes_; }

 private:
  int WriteHeaders();
  int EncodeOneFrame(bool padding_only);
  bool WritePage(const ogg_page& page);

  OggOpusWriterSettings settings_;
  OggOutputCallback callback_ = nullptr;
  void* user_ = nullptr;
  OpusMSEncoder* encoder_ = nullptr;
  OpusCommentHeader comment_;
  OpusHeader header_;
  ogg_stream_state os_{};
  bool os_ready_ = false;
  std::vector<unsigned char> packet_;
  std::vector<float> input_;
  std::vector<unsigned char> call_;
  PcmEndPadder padder_;
  int sample_rate_ = 16000;
  int channels_ = 1;
  int frame_samples_ = 1600;
  int max_packet_bytes_ = 6400;
  int64_t packet_id_ = -1;
  int64_t enc_granulepos_ = 0;
  int64_t last_granulepos_ = 0;
  int last_segments_ = 0;
  int lookahead_ = 0;
  int max_ogg_delay_ = 200;
  bool headers_written_ = false;
  bool eos_ = false;
  bool finish_ = false;  // the owner ends the stream: cover the look-ahead
  bool ended_ = false;   // the end-of-stream packet is written
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_OGG_OPUS_STREAM_WRITER_H
