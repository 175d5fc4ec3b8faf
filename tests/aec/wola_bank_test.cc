/*
 * Checks the analysis and synthesis filter banks as a pair, and the window tables they are built
 * around. Signals go hop by hop through analysis into a spectrum and back through synthesis, and
 * the result is compared with the input shifted by the delay of the bank. Other tests look at how
 * long the analysis remembers its input, which types are refused, and the shape and exact values
 * of the two prototypes. The last one checks the square-root Hann window, which stands apart from
 * the banks.
 */
#include "aec/common/wola_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "aec/common/fe_codes.h"
#include "aec/common/sqrt_hann_window.h"
#include "aec/common/wola_prototypes.h"
#include "testing/aec/echo_fixture.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

// Owns one bank of each kind and the matrices between them. Creation stops at the first failure
// and leaves the remaining pointers null, so rc must be checked before any of them is used; the
// destructor runs in either case.
struct Banks {
  Banks(int channels, int type) {
    rc = wola_analysis_create(channels, type, &a);
    if (rc == kFeOk) rc = wola_synthesis_create(channels, type, &s);
    if (rc != kFeOk) return;
    int hop = wola_analysis_hop(a);
    float_matrix_create(channels, hop, false, &in);
    float_matrix_create(channels, hop, false, &out);
    // The spectrum takes two floats for each input sample of a hop, so 320 for a hop of 160.
    float_matrix_create(channels, 2 * hop, false, &spec);
  }
  ~Banks() {
    wola_analysis_free(a);
    wola_synthesis_free(s);
    float_matrix_free(in);
    float_matrix_free(out);
    float_matrix_free(spec);
  }
  int rc;
  wola_analysis* a = nullptr;
  wola_synthesis* s = nullptr;
  float_matrix* in = nullptr;
  float_matrix* out = nullptr;
  float_matrix* spec = nullptr;
};

// Analysis then synthesis of x on every channel (channel c gets x scaled by
// c + 1); returns the SNR of the output against x delayed by `delay`, worst
// channel, skipping the first window.
double ReconstructionSnrDb(int type, const std::vector<float>& x, int delay) {
  const int channels = 2;
  Banks b(channels, type);
  EXPECT_EQ(kFeOk, b.rc);
  const int hop = wola_analysis_hop(b.a);
  double worst = 1e9;
  std::vector<std::vector<float>> y(channels, std::vector<float>(x.size(), 0.0f));
  for (size_t t = 0; t + hop <= x.size(); t += hop) {
    for (int c = 0; c < channels; ++c) {
      // Each channel has its own gain, so swapped or mixed channels would show up as error once
      // the output is divided by the same gain.
      for (int n = 0; n < hop; ++n) b.in->row[c][n] = x[t + n] * (c + 1);
    }
    wola_analysis_process(b.a, b.in, b.spec);
    wola_synthesis_process(b.s, b.spec, b.out);
    for (int c = 0; c < channels; ++c) {
      for (int n = 0; n < hop; ++n) y[c][t + n] = b.out->row[c][n] / (c + 1);
    }
  }
  for (int c = 0; c < channels; ++c) {
    double sig = 0, err = 0;
    // The prototypes are six hops long, so the sum starts after the first window plus the delay:
    // at 960 + 160 = 1120 for the short hop and 1920 + 960 = 2880 for the long one. The length of
    // x should be a whole number of hops, because a shorter rest stays zero in y and would count
    // as error.
    for (size_t i = 6 * hop + delay; i < x.size(); ++i) {
      double want = x[i - delay];
      sig += want * want;
      err += (y[c][i] - want) * (y[c][i] - want);
    }
    // The floor on err avoids a division by zero when the output matches exactly.
    worst = std::min(worst, 10.0 * std::log10(sig / std::max(err, 1e-30)));
  }
  return worst;
}

// Bound on the reconstruction SNR: the prototypes reconstruct to about 1e-6
// of the signal; float rounding of the banks leaves it above 105 dB.
constexpr double kMinSnrDb = 100.0;

TEST(WolaBankTest, ReconstructsTheDelayedInput) {
  testing::TempDir dir;
  testing::EchoFixture f = testing::MakeEchoFixture(dir);
  std::vector<float> speech(f.far.begin(), f.far.end());
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  std::vector<float> noise(16000 * 4);
  for (float& v : noise) v = g(rng);
  struct Case {
    const char* name;
    int type;
    // The short bank delays by one hop, the long one by three.
    int delay;
  } cases[] = {{"hop 160", kWolaHop160, 160}, {"hop 320", kWolaHop320, 960}};
  for (const Case& c : cases) {
    double snr_noise = ReconstructionSnrDb(c.type, noise, c.delay);
    std::printf("[ wola     ] %s: SNR %.1f dB on noise", c.name, snr_noise);
    EXPECT_GT(snr_noise, kMinSnrDb) << c.name;
    // The fixture may bring no speech; the noise check runs regardless.
    if (!speech.empty()) {
      double snr_speech = ReconstructionSnrDb(c.type, speech, c.delay);
      std::printf(", %.1f dB on speech", snr_speech);
      EXPECT_GT(snr_speech, kMinSnrDb) << c.name;
    }
    std::printf("\n");
  }
}

TEST(WolaBankTest, SilenceAfterLoudInputGivesZeroSpectraFromTheSeventhHop) {
  Banks b(1, kWolaHop160);
  ASSERT_EQ(kFeOk, b.rc);
  for (int t = 0; t < 10; ++t) {
    // A repeating ramp from -12000 to 12000 in steps of 4000, loud enough to leave a clear trace
    // in the bank's memory.
    for (int n = 0; n < 160; ++n) b.in->row[0][n] = (n % 7) * 4000.0f - 12000.0f;
    wola_analysis_process(b.a, b.in, b.spec);
  }
  float_matrix_fill(b.in, 0.0f);
  for (int hop = 1; hop <= 8; ++hop) {
    wola_analysis_process(b.a, b.in, b.spec);
    double energy = 0;
    for (int k = 0; k < 320; ++k) energy += b.spec->row[0][k] * b.spec->row[0][k];
    // The last loud samples still show in the sixth silent hop. From the seventh on, the bank
    // holds nothing but zeros, so the energy is compared with exactly 0 and no tolerance.
    if (hop < 7) {
      EXPECT_GT(energy, 0.0) << hop;
    } else {
      EXPECT_EQ(0.0, energy) << hop;
    }
  }
}

TEST(WolaBankTest, RefusesUnknownTypes) {
  // The pointers start out non-null so that the first refusal proves the create call sets its
  // output to null. They are never dereferenced.
  wola_analysis* a = reinterpret_cast<wola_analysis*>(1);
  wola_synthesis* s = reinterpret_cast<wola_synthesis*>(1);
  for (int type : {0, 2, 4, 6, -1}) {
    EXPECT_EQ(kFeUnsupportedType, wola_analysis_create(2, type, &a));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(kFeUnsupportedType, wola_synthesis_create(2, type, &s));
    EXPECT_EQ(nullptr, s);
  }
  Banks b(2, kWolaHop320);
  ASSERT_EQ(kFeOk, b.rc);
  EXPECT_EQ(320, wola_analysis_hop(b.a));
  EXPECT_EQ(320, wola_analysis_advance(b.a));
}

TEST(WolaBankTest, PrototypesAreLowDelayShapes) {
  // Weight on the newest samples: the peak within the first two hops of the
  // short window and the third of the long one, tails small at the far end.
  struct Case {
    const float* w;
    int len;
    int peak_lo, peak_hi;
  } cases[] = {{kWolaPrototype960, 960, 160, 320}, {kWolaPrototype1920, 1920, 640, 960}};
  for (const Case& c : cases) {
    int peak = static_cast<int>(std::max_element(c.w, c.w + c.len) - c.w);
    EXPECT_GE(peak, c.peak_lo);
    EXPECT_LT(peak, c.peak_hi);
    // The peak need not be exactly 1: the two tables reach about 1.03 and 0.96.
    EXPECT_NEAR(1.0f, c.w[peak], 0.25f);
    for (int i = c.len - 3; i < c.len; ++i) EXPECT_LT(std::fabs(c.w[i]), 0.05f) << i;
  }
}

TEST(WolaBankTest, PrototypesHaveTheirFixedValuesPeakAndDip) {
  struct Pin {
    int index;
    float value;
  };
  struct Case {
    const float* w;
    int len;
    std::vector<Pin> pins;  // first and last three, peak and dip
    int peak, dip;
  } cases[] = {
      {kWolaPrototype960,
       960,
       {{0, 0.10978f},
        {1, 0.114096f},
        {2, 0.118486f},
        {208, 1.027553f},
        {492, -0.182353f},
        {957, -0.019813f},
        {958, -0.019471f},
        {959, -0.019126f}},
       208,
       492},
      {kWolaPrototype1920,
       1920,
       {{0, -0.019213f},
        {1, -0.026703f},
        {2, -0.024197f},
        {734, 0.95947f},
        {1350, -0.201227f},
        {1917, 0.016956f},
        {1918, 0.016243f},
        {1919, 0.017255f}},
       734,
       1350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    for (const Pin& p : c.pins) EXPECT_FLOAT_EQ(p.value, c.w[p.index]) << p.index;
    // The pins alone would miss a larger value elsewhere in the table, so the positions of the
    // maximum and minimum are searched for as well.
    EXPECT_EQ(c.peak, static_cast<int>(std::max_element(c.w, c.w + c.len) - c.w));
    EXPECT_EQ(c.dip, static_cast<int>(std::min_element(c.w, c.w + c.len) - c.w));
  }
}

// The window is sin(pi * i / n), so two points half a window apart have squares that add up to 1.
// For n = 8, points 1 and 5 are about 0.383 and 0.924, and 0.146 + 0.854 = 1. For n = 2 the inner
// loop does not run and only the values 0 and 1 are checked.
TEST(SqrtHannWindowTest, PeriodicAndPowerComplementary) {
  for (int n : {2, 8, 320}) {
    float_vector* w = nullptr;
    ASSERT_EQ(kFeOk, float_vector_create(n, false, &w));
    sqrt_hann_window(w);
    EXPECT_EQ(0.0f, w->data[0]);
    EXPECT_FLOAT_EQ(1.0f, w->data[n / 2]);
    for (int i = 1; i < n / 2; ++i) {
      EXPECT_FLOAT_EQ(w->data[i], w->data[n - i]) << i;  // divides by n, not n - 1
      EXPECT_NEAR(1.0f, w->data[i] * w->data[i] + w->data[i + n / 2] * w->data[i + n / 2], 1e-6f);
    }
    float_vector_free(w);
  }
}

}  // namespace
}  // namespace redezur
