#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_MD5_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_MD5_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace deradudo {

// MD5 (RFC 1321), for the digests of model pack entries.
class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t n);
  // The digest as 32 lower-case hexadecimal digits; the object is spent.
  std::string FinalHex();

  static std::string Hex(const void* data, size_t n);

 private:
  void Block(const uint8_t* block);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes so far
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_MD5_H
