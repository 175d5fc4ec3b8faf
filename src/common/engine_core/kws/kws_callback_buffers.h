#ifndef REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_CALLBACK_BUFFERS_H
#define REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_CALLBACK_BUFFERS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace voredurera {

// The keyword audio on its way to the listener: raw PCM and features under
// the data lock, encoded bytes under the encoded lock. Readers keep their
// own positions so the recogniser can go on appending meanwhile.
class KwsCallbackBuffers {
 public:
  struct Raw {
    std::vector<int16_t> samples;
    size_t read = 0;
  };
  struct Features {
    std::vector<float> values;
    size_t read = 0;
    int32_t dim = 0;
  };
  struct Encoded {
    std::vector<uint8_t> bytes;
    int32_t outputs = 0;  // encoder outputs since the last delivery
  };

  KwsCallbackBuffers() = default;
  KwsCallbackBuffers(const KwsCallbackBuffers&) = delete;
  KwsCallbackBuffers& operator=(const KwsCallbackBuffers&) = delete;

  // Empties all three (both locks).
  void Reset();

  // use(Raw&, Features&) under the data lock.
  template <class Use>
  void WithData(Use use) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    use(raw_, features_);
  }
  // use(Encoded&) under the encoded lock.
  template <class Use>
  void WithEncoded(Use use) {
    std::lock_guard<std::mutex> lock(encoded_mutex_);
    use(encoded_);
  }
  std::mutex& data_mutex() { return data_mutex_; }
  // Only with data_mutex() held.
  Raw& raw_locked() { return raw_; }

  void AppendEncoded(const uint8_t* data, size_t length);
  bool RawDrained();
  bool EncodedEmpty();

 private:
  std::mutex data_mutex_;
  Raw raw_;
  Features features_;
  std::mutex encoded_mutex_;
  Encoded encoded_;
};

}  // namespace voredurera

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWS_KWS_CALLBACK_BUFFERS_H
