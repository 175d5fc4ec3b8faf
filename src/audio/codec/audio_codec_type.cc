/*
 * Maps format names to codec types by exact comparison; "pcm", "Opus" and an empty name all give
 * kAudioCodecNone.
 */
#include "audio/codec/audio_codec_type.h"

namespace redezur {

AudioCodecType AudioCodecTypeFromName(const std::string& name) {
  if (name == "opus") return kAudioCodecOggOpus;
  if (name == "opu") return kAudioCodecOpu;
  if (name == "opu2") return kAudioCodecOpu2;
  if (name == "raw-opus") return kAudioCodecRawOpus;
  return kAudioCodecNone;
}

}  // namespace redezur
