#ifndef REDEZUR_COMMON_ENGINE_CORE_FE_REAL_INPUT_FFT_H
#define REDEZUR_COMMON_ENGINE_CORE_FE_REAL_INPUT_FFT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deradudo {

// Forward transform of n real values (n a power of two, at least 4), in
// place, unscaled, into the packed layout: y[0] = Re X0, y[1] = Re X(n/2),
// y[2k] = Re Xk, y[2k+1] = Im Xk for 0 < k < n/2. The values are taken as
// n/2 complex ones (even index real, odd imaginary), transformed by a
// radix-2 complex FFT and split into the real sequence's spectrum. Every
// table is made by the constructor; Compute allocates nothing.
class RealInputFft {
 public:
  explicit RealInputFft(int32_t n);

  // False (after an error message at construction) for a bad length.
  bool Valid() const { return valid_; }
  int32_t Size() const { return n_; }
  void Compute(float* data);

 private:
  void ComplexTransform(float* re, float* im) const;

  int32_t n_;
  int32_t half_;
  bool valid_ = false;
  std::vector<uint32_t> bit_reverse_;
  std::vector<float> cos_;  // e^(-2 pi i k / half), k < half / 2
  std::vector<float> sin_;
  std::vector<float> split_cos_;  // e^(-2 pi i k / n), k < half
  std::vector<float> split_sin_;
  std::vector<float> re_;
  std::vector<float> im_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_FE_REAL_INPUT_FFT_H
