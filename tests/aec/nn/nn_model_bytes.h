#ifndef REDEZUR_TESTS_AEC_NN_NN_MODEL_BYTES_H
#define REDEZUR_TESTS_AEC_NN_NN_MODEL_BYTES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace redezur {
namespace testing {

// Writes compact network model files field by field, the way the file
// layout lists them, so each test shows exactly which bytes it feeds in.
class ModelBytes {
 public:
  ModelBytes& Int(int32_t v) {
    Raw(&v, 4);
    return *this;
  }
  ModelBytes& Raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  ModelBytes& Text(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  template <typename T>
  ModelBytes& Counted(const std::vector<T>& v) {
    if (v.empty()) return Int(0);
    Int(static_cast<int32_t>(sizeof(T))).Int(static_cast<int32_t>(v.size()));
    return Raw(v.data(), v.size() * sizeof(T));
  }
  ModelBytes& IntVector(const std::vector<int32_t>& v) {
    if (v.empty()) return Int(0);
    Int(static_cast<int32_t>(v.size()));
    return Raw(v.data(), v.size() * 4);
  }
  // Name, number format and the two section flags.
  ModelBytes& Header(const std::string& name, int32_t format, int32_t aux, int32_t net) {
    return Int(static_cast<int32_t>(name.size())).Text(name).Int(format).Int(aux).Int(net);
  }
  const std::string& str() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

// Layer arrays of a network section.
struct NetSection {
  int32_t input_dim = 0;
  int32_t layer_count = 0;
  std::vector<int32_t> offset;
  int32_t offset_exponent = 0;
  std::vector<int32_t> scale;
  int32_t scale_shift = 0;
  std::vector<int32_t> types, dims, fsmn;
  std::vector<int8_t> shifts;
  std::vector<int32_t> biases;  // int32 or float bit patterns
  std::vector<uint8_t> weights;
  std::vector<int16_t> coefs, sub;

  void AppendTo(ModelBytes* b, bool with_shifts) const {
    b->Int(input_dim).Int(layer_count).Counted(offset).Int(offset_exponent).Counted(scale);
    b->Int(scale_shift).IntVector(types).IntVector(dims).IntVector(fsmn);
    if (with_shifts) b->Counted(shifts);
    b->Counted(biases).Counted(weights).Counted(coefs).Counted(sub);
  }
};

inline int32_t FloatBits(float f) {
  int32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_AEC_NN_NN_MODEL_BYTES_H
