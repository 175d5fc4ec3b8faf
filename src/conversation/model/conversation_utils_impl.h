#ifndef REDEZUR_CONVERSATION_MODEL_CONVERSATION_UTILS_IMPL_H
#define REDEZUR_CONVERSATION_MODEL_CONVERSATION_UTILS_IMPL_H

#include <string>
#include <vector>

#include "audio/codec/audio_decoder.h"
#include "audio/codec/audio_encoder.h"

namespace redezur {

// What ConversationUtils holds: one decoder and one encoder, both empty
// until the host creates a codec.
class ConversationUtilsImpl {
 public:
  AudioDecoder decoder;
  AudioEncoder encoder;

  static std::string Base64Encode(const std::vector<unsigned char>& data);
  static std::string Base64EncodeFromFilePath(const std::string& path);
};

}  // namespace redezur

#endif  // REDEZUR_CONVERSATION_MODEL_CONVERSATION_UTILS_IMPL_H
