/*
 * Tests the filter bank one window at a time, from its option handling to the energies it gives,
 * and the real-input FFT on its own. Bank builds the component with options read from text; a test
 * then calls Init and feeds windows to MfccCompute. Expected values come from short formulas, from
 * the dither table or, where it is available, from FFTW. Dither is switched off where a result has
 * to be exact, because it would otherwise be added to the samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/dither_table.h"
#include "common/engine_core/fe/feature_window.h"
#include "common/engine_core/fe/real_input_fft.h"
#include "common/engine_core/fe/waveform2filterbank.h"
#include "testing/base/log_capture.h"

#ifdef REDEZUR_HAVE_FFTW3F
#include <fftw3.h>
#endif

namespace deradudo {
namespace {

// Bands and energies of zero end up at this value, since their logarithm would be minus infinity.
constexpr float kLogFloor = -87.33654f;  // ln(1.17549435e-38)

// A filter bank as the builder makes it, options from text.
struct Bank {
  // The option text is read last, so it can replace the values set in code. Init is left to the
  // test, which can then check whether it throws.
  Bank(int32_t rate, int32_t window, const std::string& text, bool energy = false)
      : opts("t"), fb(&opts, "Waveform2Filterbank") {
    fb.SetInputDim(window);
    fb.Options().sample_frequency = static_cast<float>(rate);
    fb.SetEnergyFlag(energy);
    EXPECT_EQ(opts.ReadConfigString(text), 0);
  }
  // Must stay ahead of fb: members are built in the order they are declared, and fb's constructor
  // is given the address of opts.
  ParseOptions opts;
  Waveform2Filterbank fb;
};

TEST(FilterbankTest, GeometryAtBothRates) {
  // 200 samples are padded to the next power of two, 256, and 400 to 512. The 24 outputs are 23
  // mel bands plus one for the energy, which the second bank goes without.
  Bank b8(8000, 200, "", true);
  b8.fb.Init();
  EXPECT_EQ(b8.fb.PaddedLength(), 256);
  EXPECT_EQ(b8.fb.OutputDim(), 24);
  Bank b16(16000, 400, "");
  b16.fb.Init();
  EXPECT_EQ(b16.fb.PaddedLength(), 512);
  EXPECT_EQ(b16.fb.OutputDim(), 23);
}

TEST(FilterbankTest, SilenceGivesTheLogFloorEverywhere) {
  Bank b(8000, 200, "--Waveform2Filterbank::dither=0\n", true);
  b.fb.Init();
  std::vector<float> window(200, 0.0f), out(24);
  b.fb.MfccCompute(window.data(), out.data());
  // The 23 bands and the energy behind them all sit on the floor.
  for (float v : out) EXPECT_FLOAT_EQ(v, kLogFloor);
}

TEST(FilterbankTest, WindowShapes) {
  struct Case {
    const char* type;
    // The cases differ just in this formula; the angle step a is 2 pi / (N - 1), which is 2 pi /
    // 199 here.
    double (*weight)(double c);  // of cos(a i)
  };
  const Case cases[] = {
      {"povey", [](double c) { return std::pow(0.5 - 0.5 * c, 0.85); }},
      {"hanning", [](double c) { return 0.5 - 0.5 * c; }},
      {"hamming", [](double c) { return 0.54 - 0.46 * c; }},
      {"rectangular", [](double) { return 1.0; }},
  };
  for (const Case& c : cases) {
    std::vector<float> w(200);
    FeatureWindowFunction(c.type, &w);
    // Both ends, a point on the slope and one next to the middle. At the ends the cosine is 1, so
    // hanning gives 0 and hamming 0.54 - 0.46 = 0.08; near the middle both come close to 1.
    for (size_t i : {size_t{0}, size_t{37}, size_t{99}, size_t{199}}) {
      const double expected = c.weight(std::cos(2 * M_PI / 199 * static_cast<double>(i)));
      EXPECT_NEAR(w[i], expected, 1e-6) << c.type << " at " << i;
    }
  }
}

TEST(FilterbankTest, UnknownWindowIsReportedPerSampleAndZeroesTheOutput) {
  redezur::testing::LogCapture log;
  Bank b(8000, 200,
         "--Waveform2Filterbank::window-type=blackman\n--Waveform2Filterbank::dither=0\n");
  b.fb.Init();
  size_t reports = 0;
  for (const auto& p : log.Pieces()) {
    if (p.text.find("Invalid window type blackman") != std::string::npos) ++reports;
  }
  // Init goes on after the first message, so the 200 samples of the window give 200 reports.
  EXPECT_EQ(reports, 200u);
  std::vector<float> window(200, 1000.0f), out(23);
  // The input varies because a constant one would vanish when its mean is taken off. The floor
  // below can then come from nothing but the window's zero weights.
  for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<float>(i % 7) * 300.0f;
  b.fb.MfccCompute(window.data(), out.data());
  for (float v : out) EXPECT_FLOAT_EQ(v, kLogFloor);
}

TEST(FilterbankTest, SettingsThatCannotGiveFeatures) {
  struct Case {
    const char* options;
    int32_t window;
    bool throws;
    const char* message;  // logged, or null
  };
  // Too few mel bins are just logged, while the other settings stop Init. A frame length of 10 ms
  // is 80 samples at 8000 Hz, padded to 128, too short for the 200 fed in. A low frequency of 5000
  // lies above half the sample rate, 4000.
  const Case cases[] = {
      {"--Waveform2Filterbank::num-mel-bins=2\n", 200, false, "Must have at least 3 mel bins"},
      {"--Waveform2Filterbank::num-mel-bins=128\n", 200, true, nullptr},
      {"--Waveform2Filterbank::frame-length=10\n", 200, true, nullptr},  // P 128 < 200
      {"--Waveform2Filterbank::preemphasis-coefficient=1.5\n", 200, true, nullptr},
      {"--Waveform2Filterbank::low-freq=5000\n", 200, true, "Bad values in options: low-freq 5000"},
  };
  for (const Case& c : cases) {
    redezur::testing::LogCapture log;
    // The bank is built outside the check for exceptions, so it has to be Init that throws.
    Bank b(8000, c.window, c.options);
    if (c.throws) {
      EXPECT_THROW(b.fb.Init(), std::runtime_error) << c.options;
    } else {
      EXPECT_NO_THROW(b.fb.Init()) << c.options;
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.Contains(c.message)) << c.options;
    }
  }
}

TEST(FilterbankTest, NonPowerOfTwoLengthIsReportedPerFrame) {
  redezur::testing::LogCapture log;
  Bank b(8000, 200, "--Waveform2Filterbank::round-to-power-of-two=false\n");
  b.fb.Init();
  // Without rounding the length stays at 200. Init accepts this and MfccCompute returns as well,
  // so the log is where the problem shows.
  EXPECT_EQ(b.fb.PaddedLength(), 200);
  std::vector<float> window(200, 5.0f), out(23);
  b.fb.MfccCompute(window.data(), out.data());
  EXPECT_TRUE(
      log.Contains("for now not support alternative algorithm that works for non-powers-of-two"));
}

TEST(FilterbankTest, NegativeHighFrequencyIsAnOffsetFromNyquist) {
  Bank b(8000, 200, "--Waveform2Filterbank::high-freq=-400\n");
  b.fb.Init();
  const MelBanks* banks = b.fb.CurrentMelBanks();
  const int32_t last = banks->NumBins() - 1;
  // The last FFT bin that the highest band gives a weight to.
  const uint32_t top = banks->FirstIndex(last) + banks->NumWeights(last) - 1;
  // The upper edge is 4000 - 400 = 3600 Hz and bins are 8000 / 256 = 31.25 Hz apart. Bin 115 at
  // 3593.75 Hz is the last one below it; the second check lets top be 112 at the lowest.
  EXPECT_LT(top * 8000.0 / 256, 3600.0);
  EXPECT_GT((top + 1) * 8000.0 / 256, 3500.0);
}

TEST(FilterbankTest, DitherIsFromTheTableAndRestartsAtReset) {
  EXPECT_FLOAT_EQ(kDitherTable[0], 1.2950140f);
  EXPECT_FLOAT_EQ(kDitherTable[17], 0.79579663f);
  // The three options turn off the steps that would change the samples, so the energy is that of
  // the dither alone.
  Bank b(8000, 200,
         "--Waveform2Filterbank::remove-dc-offset=false\n"
         "--Waveform2Filterbank::preemphasis-coefficient=0\n"
         "--Waveform2Filterbank::window-type=rectangular\n",
         true);
  b.fb.Init();
  std::vector<float> zeros(200, 0.0f), first(24), second(24), again(24);
  b.fb.MfccCompute(zeros.data(), first.data());
  // The energy of silence plus dither is the table's entries 17 .. 216.
  double e = 0.0;
  for (uint32_t i = 17; i < 217; ++i) e += kDitherTable[i] * kDitherTable[i];
  EXPECT_NEAR(first[23], std::log(e), 1e-4);
  b.fb.MfccCompute(zeros.data(), second.data());
  // The next frame goes on to other table entries, so equal input gives different output until
  // Reset takes the position back to the start.
  EXPECT_NE(first, second);
  b.fb.Reset();
  b.fb.MfccCompute(zeros.data(), again.data());
  EXPECT_EQ(first, again);
}

TEST(FilterbankTest, RawEnergyIsMeasuredBeforeTheWindow) {
  std::vector<float> window(200);
  for (size_t i = 0; i < window.size(); ++i)
    window[i] = std::sin(0.3f * static_cast<float>(i)) * 1000.0f;
  std::vector<float> raw(24), windowed(24);
  Bank a(8000, 200, "--Waveform2Filterbank::dither=0\n", true);
  Bank b(8000, 200, "--Waveform2Filterbank::dither=0\n--Waveform2Filterbank::raw-energy=false\n",
         true);
  a.fb.Init();
  b.fb.Init();
  a.fb.MfccCompute(window.data(), raw.data());
  b.fb.MfccCompute(window.data(), windowed.data());
  double sum = 0.0;
  double mean = 0.0;
  // The mean is removed before the energy is measured, so the expected value is the log of the sum
  // of squares around the mean.
  for (float v : window) mean += v;
  mean /= 200;
  for (float v : window) sum += (v - mean) * (v - mean);
  EXPECT_NEAR(raw[23], std::log(sum), 1e-3);
  EXPECT_LT(windowed[23], raw[23]);  // pre-emphasis and the window take energy away
  // The option moves just the point where the energy is taken; the bands must stay identical to
  // the bit.
  for (size_t k = 0; k < 23; ++k) EXPECT_EQ(raw[k], windowed[k]);
}

TEST(FilterbankTest, TheQueuedWindowIsNotChanged) {
  Bank b(8000, 200, "");
  b.fb.Init();
  std::vector<float> window(200);
  for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<float>(i);
  // Removing the mean, pre-emphasis and the window all alter samples, and this has to happen on a
  // copy, not in the caller's data.
  const std::vector<float> copy = window;
  std::vector<float> out(23);
  b.fb.MfccCompute(window.data(), out.data());
  EXPECT_EQ(window, copy);
}

#ifdef REDEZUR_HAVE_FFTW3F
TEST(RealInputFftTest, MatchesFftw) {
  // A fixed seed gives the same input on each run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  for (int n : {4, 8, 64, 256, 512, 1024}) {
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = dist(rng);
    // FFTW gets its own copy because Compute writes its result over x.
    std::vector<float> in = x;
    std::vector<fftwf_complex> spec(static_cast<size_t>(n / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), spec.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    RealInputFft fft(n);
    ASSERT_TRUE(fft.Valid());
    fft.Compute(x.data());
    float peak = 0.0f;
    for (const auto& c : spec) peak = std::max(peak, std::hypot(c[0], c[1]));
    // Rounding errors grow with the size of the values, so the tolerance is tied to the largest
    // bin.
    const float tol = peak * 2e-6f;
    // The first and the middle bin of a real signal have no imaginary part, so they share the
    // first two places and the spectrum fits into n floats. For n = 8, bins 1 to 3 follow as pairs
    // in x[2] to x[7].
    EXPECT_NEAR(x[0], spec[0][0], tol) << n;
    EXPECT_NEAR(x[1], spec[static_cast<size_t>(n / 2)][0], tol) << n;
    for (int k = 1; k < n / 2; ++k) {
      ASSERT_NEAR(x[static_cast<size_t>(2 * k)], spec[static_cast<size_t>(k)][0], tol)
          << n << " " << k;
      ASSERT_NEAR(x[static_cast<size_t>(2 * k + 1)], spec[static_cast<size_t>(k)][1], tol)
          << n << " " << k;
    }
  }
}
#endif

TEST(RealInputFftTest, BadLengthsAreReported) {
  // 0 and 2 are too short, 6 and 100 are not powers of two. The constructor reports this and
  // leaves an object that is not Valid, without throwing.
  for (int n : {0, 2, 6, 100}) {
    redezur::testing::LogCapture log;
    RealInputFft fft(n);
    EXPECT_FALSE(fft.Valid());
    EXPECT_TRUE(log.Contains("SplitRadixComplexFft called with invalid number of points"));
  }
}

}  // namespace
}  // namespace deradudo
