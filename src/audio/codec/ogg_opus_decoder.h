#ifndef REDEZUR_AUDIO_CODEC_OGG_OPUS_DECODER_H
#define REDEZUR_AUDIO_CODEC_OGG_OPUS_DECODER_H

#include <ogg/ogg.h>
#include <opus/opus_multistream.h>

#include <cstdint>
#include <vector>

#include "audio/codec/opus_header.h"

namespace redezur {

// Reads an Ogg Opus stream from arbitrary byte chunks and decodes its audio
// packets to 16-bit PCM at the rate and channel count given to Create. The
// stream's timing (pre-skip, end trimming, gain) is not applied.
class OggOpusDecoder {
 public:
  OggOpusDecoder() = default;
  ~OggOpusDecoder() { Destroy(); }
  OggOpusDecoder(const OggOpusDecoder&) = delete;
  OggOpusDecoder& operator=(const OggOpusDecoder&) = delete;

  // 0 or -405.
  int Create(int sample_rate, int channels);
  // Decodes the complete pages the chunk finishes into out. `limit` is the
  // size of out in bytes; 0 or less means out holds 120 ms per packet.
  // Returns the PCM bytes written or a negative code.
  int Decode(const unsigned char* chunk, int bytes, unsigned char* out, int limit);
  // The same into `out`, grown to what the chunk's packets decode to (its
  // capacity kept, so a steady stream stops allocating); its size becomes
  // the PCM bytes written.
  int Decode(const unsigned char* chunk, int bytes, std::vector<uint8_t>* out);
  int Destroy();

  // Samples per channel of the largest packet (120 ms at the rate).
  int max_frame_samples() const { return frame_samples_; }

 private:
  int MakeDecoder(int sample_rate, int channels);
  // Takes the page's packets out and decodes the audio ones.
  // With `grow` set, out and limit are ignored and the audio is appended.
  void ProcessPackets(int serial, unsigned char* out, int limit, int* written,
                      std::vector<uint8_t>* grow);
  int DecodeChunk(const unsigned char* chunk, int bytes, unsigned char* out, int limit,
                  std::vector<uint8_t>* grow);

  bool created_ = false;
  int channels_ = 1;
  int sample_rate_ = 16000;
  OpusMSDecoder* decoder_ = nullptr;
  int decoder_rate_ = 0;
  int decoder_channels_ = 0;
  std::vector<int16_t> frame_;
  int frame_samples_ = 0;
  ogg_sync_state oy_{};
  bool sync_ready_ = false;
  ogg_stream_state os_{};
  OpusHeader header_;
  bool stream_init_ = false;
  bool selected_ = false;
  int selected_serial_ = 0;
  int64_t packet_count_ = 0;
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_OGG_OPUS_DECODER_H
