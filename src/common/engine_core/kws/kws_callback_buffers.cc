/*
 * Resets, fills and queries the audio buffers shared by recognition and delivery, with raw PCM and
 * features behind one mutex and encoded bytes behind another.
 */
#include "common/engine_core/kws/kws_callback_buffers.h"

namespace voredurera {

void KwsCallbackBuffers::Reset() {
  {
    // The inner scope frees the data lock before the encoded lock is taken, so Reset never holds
    // both.
    std::lock_guard<std::mutex> lock(data_mutex_);
    raw_.samples.clear();
    raw_.read = 0;
    features_.values.clear();
    features_.read = 0;
    features_.dim = 0;
  }
  std::lock_guard<std::mutex> lock(encoded_mutex_);
  encoded_.bytes.clear();
  encoded_.outputs = 0;
}

void KwsCallbackBuffers::AppendEncoded(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(encoded_mutex_);
  encoded_.bytes.insert(encoded_.bytes.end(), data, data + length);
  ++encoded_.outputs;
}

bool KwsCallbackBuffers::RawDrained() {
  std::lock_guard<std::mutex> lock(data_mutex_);
  return raw_.read >= raw_.samples.size();
}

bool KwsCallbackBuffers::EncodedEmpty() {
  std::lock_guard<std::mutex> lock(encoded_mutex_);
  return encoded_.bytes.empty();
}

}  // namespace voredurera
