#ifndef REDEZUR_TESTS_TESTING_AEC_FFTW_REFERENCE_H
#define REDEZUR_TESTS_TESTING_AEC_FFTW_REFERENCE_H

// Inputs and FFTW's double-precision real DFT for the transform tests; each
// test packs the bins in the layout of the transform it checks.
#include <fftw3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace redezur {
namespace testing {

inline std::vector<float> RandomSignal(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Bins 0 .. n/2 of the forward real DFT, {re, im} each.
inline std::vector<std::array<double, 2>> FftwRealDft(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> in(x.begin(), x.end());
  std::vector<fftw_complex> out(n / 2 + 1);
  fftw_plan p = fftw_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  std::vector<std::array<double, 2>> bins(out.size());
  for (size_t k = 0; k < out.size(); ++k) bins[k] = {out[k][0], out[k][1]};
  return bins;
}

}  // namespace testing
}  // namespace redezur

#endif  // REDEZUR_TESTS_TESTING_AEC_FFTW_REFERENCE_H
