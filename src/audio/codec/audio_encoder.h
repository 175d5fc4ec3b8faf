#ifndef REDEZUR_AUDIO_CODEC_AUDIO_ENCODER_H
#define REDEZUR_AUDIO_CODEC_AUDIO_ENCODER_H

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/codec/audio_codec_type.h"

namespace redezur {

class OggOpusEncoder;

// "OggOpus" and a 16-bit little-endian size, in front of each encoded
// package in the uplink's encoded ring.
constexpr int kOggOpusHeaderInfoBytes = 9;

// The uplink encoder: 16-bit PCM to the format the configuration names
// ("opus" Ogg Opus, "opu", "opu2", "raw-opus"; "pcm" needs no codec). Every
// operation holds the object's mutex.
class AudioEncoder {
 public:
  AudioEncoder();
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Creates the codec unless it already holds that type. 0 or a negative
  // code; *error_code receives the Opus library's code for the raw types.
  int TryCreateAudioEncoder(const std::string& format, int channels, int sample_rate,
                            int* error_code);
  int RecreateAudioEncoder(const std::string& format, int channels, int sample_rate,
                           int* error_code);
  int DestroyAudioEncoder();

  // PCM bytes one AudioEncoding call takes: 20 ms at the rate for the raw
  // types, the Ogg writer's frame (100 ms unless changed) for "opus".
  int GetFrameSampleBytes();
  int SetFrameSampleBytes(int bytes);

  // Encodes one block into output (capacity bytes); returns the bytes
  // written, 0 when nothing is ready, or a negative code.
  int AudioEncoding(const unsigned char* pcm, int bytes, unsigned char* output, int capacity);
  // The last block of an utterance, at most one block: a short one is
  // padded to a whole frame (zeros for the raw types; for "opus" the
  // writer's end padder, and the stream ends there with its exact length,
  // the next block beginning a new one). Results as AudioEncoding; what did
  // not fit the capacity comes from TakePendingOutput.
  int AudioEncodingLast(const unsigned char* pcm, int bytes, unsigned char* output, int capacity);
  // "opus": the stream bytes a call left beyond its capacity (0 when none).
  int TakePendingOutput(unsigned char* output, int capacity);
  int AudioEncoderSoftRestart();

  bool FillOggOpusHeaderInfo(unsigned char* buffer, uint8_t length, uint16_t size);
  bool GetBytesFromOggOpusHeaderInfo(const unsigned char* buffer, uint8_t length, uint16_t* size);

  int type() {
    std::lock_guard<std::mutex> lock(mutex_);
    return type_;
  }

 private:
  int CreateLocked(const std::string& format, int type, int channels, int sample_rate,
                   int* error_code);
  int DestroyLocked();
  int EncodeRawLocked(const unsigned char* pcm, int bytes, unsigned char* output, int capacity);
  int EncodeOggLocked(const unsigned char* pcm, int bytes, unsigned char* output, int capacity,
                      bool finish = false);
  bool HasCodec() const { return opus_ != nullptr || ogg_ != nullptr; }

  OpusEncoder* opus_ = nullptr;
  std::unique_ptr<OggOpusEncoder> ogg_;
  std::mutex mutex_;
  int type_ = kAudioCodecNone;
  int bitrate_ = 27800;
  int complexity_ = 8;
  bool vbr_ = true;
  bool constrained_vbr_ = false;
  int sample_rate_ = 16000;
  int channels_ = 1;
  std::vector<int16_t> pcm_buffer_;
  std::vector<unsigned char> last_block_;
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_AUDIO_ENCODER_H
