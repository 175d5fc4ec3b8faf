/*
 * Checks the real, complex and fixed-size FFTs against FFTW working in double precision. The
 * Reference functions convert between FFTW's separate bins and the packed layout and, for the real
 * inverse, add the 1/N scaling; RelError then boils each comparison down to one number held
 * against kTolerance. Round trips, refused sizes and inputs with a known spectrum cover the rest.
 * The fixed transforms take their input through a non-const pointer, so their tests pass a copy
 * wherever the signal is needed again.
 */
#include <fftw3.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "aec/api/fft512.h"
#include "aec/common/fe_codes.h"
#include "aec/common/fixed_fft.h"
#include "aec/common/real_fft.h"
#include "testing/aec/fftw_reference.h"

namespace redezur {
namespace {

// FFTW's forward real DFT in the packed layout, in double precision.
std::vector<double> ReferencePacked(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  const std::vector<std::array<double, 2>> out = testing::FftwRealDft(x);
  std::vector<double> packed(n);
  packed[0] = out[0][0];
  // For real input the first and the middle bin have no imaginary part, so the middle one's real
  // part takes the free slot and n values suffice. For n = 4 the order is X0, X2, Re X1, Im X1;
  // for n = 2 the loop below does not run.
  packed[1] = out[n / 2][0];
  for (int k = 1; k < n / 2; ++k) {
    packed[2 * k] = out[k][0];
    packed[2 * k + 1] = out[k][1];
  }
  return packed;
}

// FFTW's complex DFT (sign -1 forward, +1 backward), unscaled.
std::vector<double> ReferenceComplex(const std::vector<float>& x, int sign) {
  const int m = static_cast<int>(x.size() / 2);
  std::vector<fftw_complex> in(m), out(m);
  for (int i = 0; i < m; ++i) {
    in[i][0] = x[2 * i];
    in[i][1] = x[2 * i + 1];
  }
  // Planning with FFTW_ESTIMATE leaves the arrays untouched, so the input may be filled in
  // beforehand.
  fftw_plan p = fftw_plan_dft_1d(m, in.data(), out.data(), sign, FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  std::vector<double> r(2 * m);
  for (int i = 0; i < m; ++i) {
    r[2 * i] = out[i][0];
    r[2 * i + 1] = out[i][1];
  }
  return r;
}

// Largest error relative to the largest reference magnitude.
template <typename A, typename B>
double RelError(const A& got, const B& want) {
  // Errors are set against the peak, so bins close to zero do not inflate the result: 0.0005 off
  // at a peak of 500 is 1e-6. The tiny start value avoids 0 / 0 for an all-zero reference.
  double err = 0.0, peak = 1e-30;
  for (size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::fabs(static_cast<double>(got[i]) - want[i]));
    peak = std::max(peak, std::fabs(static_cast<double>(want[i])));
  }
  return err / peak;
}

// Packed spectrum -> time by FFTW's inverse, scaled by 1/N.
std::vector<double> ReferenceInverse(const std::vector<float>& packed) {
  const int n = static_cast<int>(packed.size());
  std::vector<fftw_complex> in(n / 2 + 1);
  in[0][0] = packed[0];
  in[0][1] = 0.0;
  // Undoes the packing: slot 1 is the real part of bin n / 2. FFTW takes the other half of the
  // spectrum as the complex conjugate of this one.
  in[n / 2][0] = packed[1];
  in[n / 2][1] = 0.0;
  for (int k = 1; k < n / 2; ++k) {
    in[k][0] = packed[2 * k];
    in[k][1] = packed[2 * k + 1];
  }
  std::vector<double> out(n);
  fftw_plan p = fftw_plan_dft_c2r_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  // FFTW does not scale, so forward and backward together would multiply the signal by n.
  for (double& v : out) v /= n;
  return out;
}

// About 17 float epsilons, which leaves room for the rounding that adds up over the stages.
constexpr double kTolerance = 2e-6;

TEST(RealFftTest, MatchesFftwForEverySizeAndDirection) {
  // The sizes the banks, the echo filter and the detector's bank use, plus odd halves.
  for (int n : {2, 4, 320, 640, 1000, 1920, 16384}) {
    real_fft* f = nullptr;
    ASSERT_EQ(kFeOk, real_fft_create(n, n, &f)) << n;
    std::vector<float> x = testing::RandomSignal(n, n);
    std::vector<float> packed(n);
    real_fft_forward(f, x.data(), packed.data());
    EXPECT_LT(RelError(packed, ReferencePacked(x)), kTolerance) << "forward " << n;

    std::vector<float> spectrum = testing::RandomSignal(n, n + 1);
    std::vector<float> time(n);
    real_fft_inverse(f, spectrum.data(), time.data());
    EXPECT_LT(RelError(time, ReferenceInverse(spectrum)), kTolerance) << "inverse " << n;

    // n complex points are 2 * n interleaved floats. They work here because n was also given as
    // the second size at creation; tests without complex transforms pass 0 there.
    std::vector<float> z = testing::RandomSignal(2 * n, n + 2), zf(2 * n), zi(2 * n);
    real_fft_forward_complex(f, z.data(), zf.data());
    EXPECT_LT(RelError(zf, ReferenceComplex(z, FFTW_FORWARD)), kTolerance) << "complex " << n;
    real_fft_inverse_complex(f, z.data(), zi.data());
    std::vector<double> want = ReferenceComplex(z, FFTW_BACKWARD);
    for (double& v : want) v /= n;
    EXPECT_LT(RelError(zi, want), kTolerance) << "complex inverse " << n;
    real_fft_free(f);
  }
}

TEST(RealFftTest, ForwardThenInverseIsTheIdentityInPlace) {
  real_fft* f = nullptr;
  ASSERT_EQ(kFeOk, real_fft_create(320, 0, &f));
  std::vector<float> x = testing::RandomSignal(320, 9), y = x;
  // Input and output are the same buffer, and the result is compared without rescaling, so the
  // inverse must contain the whole 1/N.
  real_fft_forward(f, y.data(), y.data());
  real_fft_inverse(f, y.data(), y.data());
  for (int i = 0; i < 320; ++i) EXPECT_NEAR(x[i], y[i], 1e-6f) << i;
  real_fft_free(f);
}

TEST(RealFftTest, RefusesOddRealSizes) {
  // Starts from a non-null value so that the check below proves a failed create resets the
  // pointer.
  real_fft* f = reinterpret_cast<real_fft*>(1);
  EXPECT_EQ(kFeFftSetupFailed, real_fft_create(321, 0, &f));
  EXPECT_EQ(nullptr, f);
  // -2 is even, so it is refused for its sign and not for being odd.
  EXPECT_EQ(kFeFftSetupFailed, real_fft_create(-2, 0, &f));
}

using FixedFft = void (*)(float*, float*);

struct FixedCase {
  const char* name;
  int n;
  FixedFft forward;
  FixedFft inverse;  // null: forward only
};

class FixedFftTest : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedFftTest, MatchesFftw) {
  const FixedCase& c = GetParam();
  // The transform gets scratch while x stays intact for the reference and for the round trip at
  // the end.
  std::vector<float> x = testing::RandomSignal(c.n, c.n), scratch = x, out(c.n);
  c.forward(out.data(), scratch.data());
  EXPECT_LT(RelError(out, ReferencePacked(x)), kTolerance);
  if (c.inverse == nullptr) return;
  std::vector<float> spectrum = testing::RandomSignal(c.n, c.n + 5), time(c.n);
  scratch = spectrum;
  c.inverse(time.data(), scratch.data());
  EXPECT_LT(RelError(time, ReferenceInverse(spectrum)), kTolerance);
  // and back again
  std::vector<float> again(c.n);
  scratch = x;
  c.forward(out.data(), scratch.data());
  c.inverse(again.data(), out.data());
  for (int i = 0; i < c.n; ++i) ASSERT_NEAR(x[i], again[i], 2e-6f) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FixedFftTest,
    ::testing::Values(FixedCase{"n512", 512, fft512_radix4, nullptr},
                      FixedCase{"n640", 640, fft640_forward, fft640_inverse},
                      FixedCase{"n1024", 1024, fft1024_forward, nullptr},
                      FixedCase{"n1920", 1920, fft1920_forward, fft1920_inverse},
                      FixedCase{"n2048", 2048, fft2048_forward, nullptr}),
    [](const ::testing::TestParamInfo<FixedCase>& info) { return info.param.name; });

TEST(FixedFftTest, ConstantAndAlternatingInputsHitTheEdgeBins) {
  std::vector<float> in(512, 1.0f), out(512);
  fft512_radix4(out.data(), in.data());
  // Ones add up to 512 in bin 0 and cancel in the others.
  EXPECT_FLOAT_EQ(512.0f, out[0]);
  for (int i = 1; i < 512; ++i) ASSERT_NEAR(0.0f, out[i], 1e-4f) << i;
  // Fills the whole buffer anew, since the first call was free to overwrite it. Alternating signs
  // are the highest frequency, bin 256, so all 512 land in packed slot 1.
  for (int i = 0; i < 512; ++i) in[i] = i % 2 == 0 ? 1.0f : -1.0f;
  fft512_radix4(out.data(), in.data());
  EXPECT_NEAR(0.0f, out[0], 1e-4f);
  EXPECT_FLOAT_EQ(512.0f, out[1]);
  for (int i = 2; i < 512; ++i) ASSERT_NEAR(0.0f, out[i], 1e-4f) << i;
}

}  // namespace
}  // namespace redezur
