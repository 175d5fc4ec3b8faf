#ifndef REDEZUR_AUDIO_CODEC_AUDIO_CODEC_TYPE_H
#define REDEZUR_AUDIO_CODEC_AUDIO_CODEC_TYPE_H

#include <string>

namespace redezur {

// The kind of codec an AudioEncoder or AudioDecoder holds.
enum AudioCodecType {
  kAudioCodecNone = 0,     // "pcm" or any unknown name
  kAudioCodecOggOpus = 1,  // "opus"
  kAudioCodecOpu = 3,      // "opu": one-byte length, then the packet
  kAudioCodecOpu2 = 4,     // "opu2": 16-bit little-endian length, then the packet
  kAudioCodecRawOpus = 5,  // "raw-opus": the bare packet
};

// Exact (case-sensitive) mapping of a format name.
AudioCodecType AudioCodecTypeFromName(const std::string& name);

// Result codes of AudioEncoder and AudioDecoder.
enum AudioCodecCode {
  kAudioEncoderExists = -400,
  kAudioDecoderExists = -401,
  kAudioEncoderMissing = -402,
  kAudioDecoderMissing = -403,
  kAudioEncoderCreateFailed = -404,
  kAudioCodecBadRate = -405,
  kAudioEncoderBadType = -407,
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_AUDIO_CODEC_TYPE_H
