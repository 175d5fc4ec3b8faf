// The delay estimator's real FFT in both directions and on both paths (the
// portable one, and the AVX2/FMA one where the CPU has it) against FFTW in
// double precision and against KISS FFT, which the estimator used before:
// sizes from the smallest to above the estimator's 16384.

#include "aec/delay/tde_fft.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <kiss_fftr.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "aec/common/fe_codes.h"
#include "platform/cpu_features.h"
#include "testing/aec/fftw_reference.h"

namespace redezur {
namespace {

// FFTW's forward real DFT in the estimator's layout [X0, Re X1, Im X1, ...,
// X(N/2)], in double precision.
std::vector<double> TdeLayoutReference(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  const std::vector<std::array<double, 2>> out = testing::FftwRealDft(x);
  std::vector<double> packed(n);
  packed[0] = out[0][0];
  packed[n - 1] = out[n / 2][0];
  for (int k = 1; k < n / 2; ++k) {
    packed[2 * k - 1] = out[k][0];
    packed[2 * k] = out[k][1];
  }
  return packed;
}

// KISS FFT's forward transform in the same layout, as the estimator took it.
std::vector<float> TdeLayoutKiss(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<kiss_fft_cpx> bins(n / 2 + 1);
  kiss_fftr(cfg, x.data(), bins.data());
  kiss_fftr_free(cfg);
  std::vector<float> packed(n);
  packed[0] = bins[0].r;
  packed[n - 1] = bins[n / 2].r;
  for (int k = 1; k < n / 2; ++k) {
    packed[2 * k - 1] = bins[k].r;
    packed[2 * k] = bins[k].i;
  }
  return packed;
}

std::vector<bool> TdeFftPaths() {
  std::vector<bool> wide = {false};
  if (platform::CpuHasAvx2Fma()) wide.push_back(true);
  return wide;
}

double Rms(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

class TdeFftTest : public ::testing::TestWithParam<int> {};

TEST_P(TdeFftTest, ForwardMatchesFftwAndKiss) {
  const int n = GetParam();
  const std::vector<float> x =
      testing::RandomSignal(static_cast<size_t>(n), static_cast<uint32_t>(n));
  const std::vector<double> exact = TdeLayoutReference(x);
  const std::vector<float> kiss = TdeLayoutKiss(x);
  // Float rounding grows with log2 N relative to the spectrum's size.
  const double bound = 8e-7 * std::log2(static_cast<double>(n)) * Rms(exact) + 1e-6;
  for (bool wide : TdeFftPaths()) {
    tde_fft* f = nullptr;
    ASSERT_EQ(tde_fft_create(n, wide, &f), kFeOk);
    std::vector<float> work(static_cast<size_t>(tde_fft_work_floats(n)), 0.0f);
    for (int i = 0; i < n / 2; ++i) {
      tde_fft_even(work.data())[i] = x[2 * i];
      tde_fft_odd(work.data(), n)[i] = x[2 * i + 1];
    }
    std::vector<float> spectrum(static_cast<size_t>(n));
    tde_fft_forward(f, work.data(), spectrum.data());
    tde_fft_free(f);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(spectrum[i], exact[i], bound) << "N=" << n << " wide=" << wide << " i=" << i;
      ASSERT_NEAR(spectrum[i], kiss[i], 2 * bound) << "against KISS, N=" << n << " i=" << i;
    }
  }
}

TEST_P(TdeFftTest, InverseOfTheForwardGivesNTimesTheSignal) {
  const int n = GetParam();
  const std::vector<float> x =
      testing::RandomSignal(static_cast<size_t>(n), static_cast<uint32_t>(n) + 7);
  const std::vector<double> packed_exact = TdeLayoutReference(x);
  std::vector<float> spectrum(packed_exact.begin(), packed_exact.end());
  // KISS's unscaled inverse of the same spectrum, as the peak search used it.
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> bins(n / 2 + 1);
  bins[0] = {spectrum[0], 0.0f};
  bins[n / 2] = {spectrum[n - 1], 0.0f};
  for (int k = 1; k < n / 2; ++k) bins[k] = {spectrum[2 * k - 1], spectrum[2 * k]};
  std::vector<float> kiss(static_cast<size_t>(n));
  kiss_fftri(cfg, bins.data(), kiss.data());
  kiss_fftr_free(cfg);
  const double bound = 8e-7 * std::log2(static_cast<double>(n)) * n + 1e-6;
  for (bool wide : TdeFftPaths()) {
    tde_fft* f = nullptr;
    ASSERT_EQ(tde_fft_create(n, wide, &f), kFeOk);
    std::vector<float> work(static_cast<size_t>(tde_fft_work_floats(n)), 0.0f);
    std::vector<float> signal(static_cast<size_t>(n));
    tde_fft_inverse(f, spectrum.data(), work.data(), signal.data());
    tde_fft_free(f);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(signal[i], static_cast<double>(n) * x[i], bound)
          << "N=" << n << " wide=" << wide << " i=" << i;
      ASSERT_NEAR(signal[i], kiss[i], 2 * bound) << "against KISS, N=" << n << " i=" << i;
    }
  }
}

// Every stage form: a single radix-2 step, radix-4 stages alone, the first
// stage four butterflies wide, the wide stages, and the estimator's sizes.
INSTANTIATE_TEST_SUITE_P(Sizes, TdeFftTest,
                         ::testing::Values(2, 4, 8, 16, 32, 64, 128, 1024, 2048, 4096, 16384,
                                           65536));

TEST(TdeFftCreateTest, RefusesSizesThatAreNotPowersOfTwo) {
  struct Case {
    int32_t n;
    int rc;
  } cases[] = {{0, kFeInvalidValue}, {1, kFeInvalidValue},    {-8, kFeInvalidValue},
               {6, kFeInvalidValue}, {1000, kFeInvalidValue}, {2, kFeOk},
               {1024, kFeOk}};
  for (const Case& c : cases) {
    tde_fft* f = nullptr;
    EXPECT_EQ(tde_fft_create(c.n, false, &f), c.rc) << c.n;
    EXPECT_EQ(f != nullptr, c.rc == kFeOk) << c.n;
    tde_fft_free(f);
  }
}

}  // namespace
}  // namespace redezur
