#ifndef REDEZUR_AUDIO_CODEC_AUDIO_DECODER_H
#define REDEZUR_AUDIO_CODEC_AUDIO_DECODER_H

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/codec/audio_codec_type.h"

namespace redezur {

class OggOpusDecoder;

// The downlink decoder: the service's "opus" (Ogg Opus), "opu", "opu2" or
// "raw-opus" audio to interleaved 16-bit PCM. Every operation holds the
// object's mutex. The input is the service's and is treated as hostile.
class AudioDecoder {
 public:
  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  int TryCreateAudioDecoder(const std::string& format, int channels, int sample_rate,
                            int* error_code);
  int RecreateAudioDecoder(const std::string& format, int channels, int sample_rate,
                           int* error_code);
  int DestroyAudioDecoder();

  // Decodes one chunk into output. `capacity` is the size of output in
  // bytes and is never written past; 0 or less means output holds 120 ms of
  // audio per packet in the chunk (one packet for the raw types). Returns
  // the PCM bytes written, 0, or a negative code.
  int AudioDecoding(const unsigned char* data, int bytes, unsigned char* output, int capacity);

  // Decodes one chunk into `out`, sized to what it decodes to: 120 ms for
  // the one packet of the raw types, 120 ms per packet of the Ogg pages the
  // chunk completes. Its capacity is kept, so a steady stream of packets
  // stops allocating. Returns the PCM bytes (out's size), 0, or a negative
  // code (out then empty).
  int AudioDecoding(const unsigned char* data, int bytes, std::vector<uint8_t>* out);

  // Bytes of 120 ms of audio at the decoder's rate and channels: what one
  // packet may decode to.
  int MaxPacketPcmBytes();

  int type() {
    std::lock_guard<std::mutex> lock(mutex_);
    return type_;
  }

 private:
  int CreateLocked(int type, int channels, int sample_rate, int* error_code);
  int DestroyLocked();
  int DecodeRawLocked(const unsigned char* data, int bytes, unsigned char* output, int capacity);
  bool HasCodec() const { return opus_ != nullptr || ogg_ != nullptr; }

  OpusDecoder* opus_ = nullptr;
  std::unique_ptr<OggOpusDecoder> ogg_;
  std::mutex mutex_;
  int channels_ = 1;
  int sample_rate_ = 16000;
  int type_ = kAudioCodecNone;
  std::vector<int16_t> pcm_buffer_;
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_AUDIO_DECODER_H
