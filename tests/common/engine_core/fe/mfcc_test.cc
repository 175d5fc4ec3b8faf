/*
 * Checks the step from mel frames to cepstra on its own, without a pipeline. The tests push mel
 * frames into a FeatureBuffer, call ProcessFrames on it and then on the MFCC component, and look
 * at what reaches the successor. Components are connected first and then initialised from the
 * source downwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/fe/concatenator.h"
#include "common/engine_core/fe/feature_buffer.h"
#include "common/engine_core/fe/filterbank2mfcc.h"

namespace deradudo {
namespace {

// Mel frames in through a buffer; the MFCC's successor is a buffer too.
struct MfccChain {
  // The component registers its options with opts when it is constructed, so the text can be read
  // only afterwards, and opts has to be declared before mfcc. Init is left to the test, which may
  // first connect a successor.
  MfccChain(int32_t dim, bool energy, const std::string& text)
      : opts("t"), in("in", dim), mfcc(&opts, "Filterbank2Mfcc") {
    mfcc.SetEnergyFlag(energy);
    EXPECT_EQ(opts.ReadConfigString(text), 0);
    Connect(&in, nullptr);
    Connect(&mfcc, &in);
  }
  void Init() {
    in.Init();
    mfcc.Init();
  }
  ParseOptions opts;
  FeatureBuffer in;
  Filterbank2Mfcc mfcc;
};

TEST(MfccTest, LifterCoefficients) {
  MfccChain c(24, true, "");
  c.Init();
  const auto& l = c.mfcc.LifterCoeffs();
  ASSERT_EQ(l.size(), 13u);
  EXPECT_FLOAT_EQ(l[0], 1.0f);
  // The coefficients follow 1 + 11 * sin(pi * i / 22): about 2.57 at i = 1, and the peak of 12 at
  // i = 11.
  EXPECT_NEAR(l[1], 1.0 + 11.0 * std::sin(M_PI / 22.0), 1e-5);
  EXPECT_NEAR(l[11], 12.0f, 1e-5);
}

TEST(MfccTest, EnergyTakesThePlaceOfC0AndC0IsTheScaledSum) {
  std::vector<float> mel(24);
  for (size_t j = 0; j < 23; ++j) mel[j] = 1.0f + 0.5f * static_cast<float>(j);
  mel[23] = 17.25f;  // the log energy
  double sum = 0.0;
  for (size_t j = 0; j < 23; ++j) sum += mel[j];
  for (bool energy : {true, false}) {
    // Liftering is switched off so that the outputs are the bare transform. With energy the input
    // has 24 values, the last being the log energy; without it the first 23 are used.
    MfccChain c(energy ? 24 : 23, energy, "--Filterbank2Mfcc::cepstral-lifter=0\n");
    FeatureBuffer out("FeatureBuffer");
    Connect(&out, &c.mfcc);
    c.Init();
    out.Init();
    ASSERT_TRUE(c.in.AcceptFrames(nullptr, mel.data(), energy ? 24 : 23));
    ASSERT_TRUE(c.in.ProcessFrames());
    ASSERT_TRUE(c.mfcc.ProcessFrames());
    xnnFloatRuntimeMatrix m;
    ASSERT_EQ(out.Frames().CopyRingColumns(1, m), 1u);
    ASSERT_EQ(m.Rows(), 13u);
    if (energy) {
      EXPECT_FLOAT_EQ(m.At(0, 0), 17.25f);
    } else {
      // The ramp sums to 23 + 0.5 * 253 = 149.5, so C0 is about 31.17.
      EXPECT_NEAR(m.At(0, 0), std::sqrt(1.0 / 23) * sum, 1e-4);
    }
    // C1 of a linear ramp: sqrt(2/n) sum_j cos(pi (j + .5) / n) (1 + .5 j).
    double c1 = 0.0;
    for (int j = 0; j < 23; ++j) c1 += std::cos(M_PI * (j + 0.5) / 23) * (1.0 + 0.5 * j);
    EXPECT_NEAR(m.At(1, 0), std::sqrt(2.0 / 23) * c1, 1e-4);
  }
}

TEST(MfccTest, MoreCepstraThanMelValuesAreRefused) {
  // One of the 24 inputs is the energy, which leaves 23 mel values for 24 cepstra. The second
  // chain asks for 23 from 23, the largest number allowed.
  MfccChain with_energy(24, true, "--Filterbank2Mfcc::num-ceps=24\n");
  EXPECT_THROW(with_energy.Init(), std::runtime_error);
  MfccChain plain(23, false, "--Filterbank2Mfcc::num-ceps=23\n");
  EXPECT_NO_THROW(plain.Init());
}

TEST(MfccTest, ARefusalLeavesTheRestQueuedForTheNextPass) {
  MfccChain c(23, false, "");
  // A successor with room for exactly two frames: a concatenator whose
  // ring was filled to 126 beforehand.
  Concatenator tight("tight");
  Connect(&tight, &c.mfcc);
  c.Init();
  tight.Init();
  std::vector<float> filler(13, 0.0f);
  for (int i = 0; i < 126; ++i) ASSERT_TRUE(tight.AcceptFrames(&c.mfcc, filler.data(), 13));
  std::vector<float> mel(23, 1.0f);
  for (int i = 0; i < 5; ++i) {
    mel[0] = static_cast<float>(i);
    ASSERT_TRUE(c.in.AcceptFrames(nullptr, mel.data(), 23));
  }
  ASSERT_TRUE(c.in.ProcessFrames());
  // The ring takes two frames and refuses the third. That one is not lost but stays queued with
  // the two behind it, which gives 3 here and 126 + 2 = 128 in the successor.
  EXPECT_FALSE(c.mfcc.ProcessFrames());
  EXPECT_EQ(c.mfcc.NumQueued(0), 3u);
  EXPECT_EQ(tight.NumQueued(0), 128u);
}

}  // namespace
}  // namespace deradudo
