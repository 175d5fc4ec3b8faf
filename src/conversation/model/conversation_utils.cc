/*
 * Passes the codec calls to the encoder and decoder inside one heap-allocated implementation
 * object and hands their int results back unchanged. The Base64 and UUID helpers need no codec and
 * turn a std::exception into an empty string. An object from CreateConversationUtils is given back
 * through DestroyConversationUtils, which also frees the implementation with both codecs.
 */
#include "redezur/conversation_utils.h"

#include <exception>

#include "conversation/model/conversation_utils_impl.h"
#include "runtime/util/uuid_utils.h"

namespace redezur {

// If this allocation throws, the object was never constructed and its destructor does not run, so
// there is nothing to clean up.
ConversationUtils::ConversationUtils() : impl_(new ConversationUtilsImpl()) {}

ConversationUtils::~ConversationUtils() { delete impl_; }

// Callers must test the result: null means that one of the two allocations, this object or its
// implementation, or a constructor threw a std::exception.
ConversationUtils* ConversationUtils::CreateConversationUtils() {
  try {
    return new ConversationUtils();
  } catch (const std::exception&) {
    return nullptr;  // no exception leaves the library
  }
}

// The pointer must come from CreateConversationUtils, because static_cast checks nothing at run
// time. Null is accepted, since delete ignores it.
void ConversationUtils::DestroyConversationUtils(void* utils) {
  delete static_cast<ConversationUtils*>(utils);
}

int ConversationUtils::TryCreateAudioEncoder(std::string format, int channels, int sample_rate,
                                             int* error_code) {
  return impl_->encoder.TryCreateAudioEncoder(format, channels, sample_rate, error_code);
}

int ConversationUtils::RecreateAudioEncoder(std::string format, int channels, int sample_rate,
                                            int* error_code) {
  return impl_->encoder.RecreateAudioEncoder(format, channels, sample_rate, error_code);
}

int ConversationUtils::DestroyAudioEncoder() { return impl_->encoder.DestroyAudioEncoder(); }

int ConversationUtils::AudioEncoderSoftRestart() {
  return impl_->encoder.AudioEncoderSoftRestart();
}

int ConversationUtils::AudioEncoding(const unsigned char* pcm, int bytes, unsigned char* output,
                                     int output_capacity) {
  return impl_->encoder.AudioEncoding(pcm, bytes, output, output_capacity);
}

int ConversationUtils::GetFrameSampleBytes() { return impl_->encoder.GetFrameSampleBytes(); }

int ConversationUtils::SetFrameSampleBytes(int bytes) {
  return impl_->encoder.SetFrameSampleBytes(bytes);
}

int ConversationUtils::TryCreateAudioDecoder(std::string format, int channels, int sample_rate,
                                             int* error_code) {
  return impl_->decoder.TryCreateAudioDecoder(format, channels, sample_rate, error_code);
}

int ConversationUtils::RecreateAudioDecoder(std::string format, int channels, int sample_rate,
                                            int* error_code) {
  return impl_->decoder.RecreateAudioDecoder(format, channels, sample_rate, error_code);
}

int ConversationUtils::DestroyAudioDecoder() { return impl_->decoder.DestroyAudioDecoder(); }

int ConversationUtils::AudioDecoding(const unsigned char* data, int bytes, unsigned char* output,
                                     int output_capacity) {
  return impl_->decoder.AudioDecoding(data, bytes, output, output_capacity);
}

// An empty result has two meanings: the data was empty, or encoding threw, for example for lack of
// memory.
std::string ConversationUtils::Base64Encode(const std::vector<unsigned char>& data) {
  try {
    return ConversationUtilsImpl::Base64Encode(data);
  } catch (const std::exception&) {
    return std::string();
  }
}

// Empty for an empty file as well as for one that cannot be opened or read; the implementation
// logs an error in the latter cases, so the log tells them apart.
std::string ConversationUtils::Base64EncodeFromFilePath(std::string path) {
  try {
    return ConversationUtilsImpl::Base64EncodeFromFilePath(path);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string ConversationUtils::RandomUUID() {
  try {
    return GenerateUuidText();
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace redezur
