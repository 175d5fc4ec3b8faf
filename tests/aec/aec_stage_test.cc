/*
 * Checks an echo-cancelling stage from the outside, through blocks of spectra, and from the
 * inside, through fields of its state. The Stage fixture creates the stage with the four matrices
 * it works on; a test fills the microphone and reference inputs, calls Process once per block and
 * reads the error and echo outputs. The random generators have fixed seeds, so the input sequence
 * repeats for a given standard library. The tests cover derived settings, a silent reference,
 * convergence, output gain and spread updates.
 */
#include "aec/filter/aec_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "aec/common/fe_codes.h"

namespace redezur {
namespace {

constexpr int kBins = 160;

// Owns both the stage state and the matrices and frees them together. Tests assert rc before using
// s, since creation may have failed.
struct Stage {
  explicit Stage(aec_config c) : mics(c.mic_channels), refs(c.ref_channels) {
    rc = aec_create(&c, &record);
    s = static_cast<aec*>(record.state);
    for (int i = 0; i < 4; ++i) {
      // Index 1 is the reference input, with one row per reference channel; the other three have
      // one row per microphone.
      complex_matrix_create(i == 1 ? refs : mics, c.bins, false, &table[i]);
    }
  }
  ~Stage() {
    aec_free(record.state);
    for (complex_matrix* m : table) complex_matrix_free(m);
  }
  void Process() { aec_process(record.state, table); }
  complex_matrix* d() { return table[0]; }
  complex_matrix* x() { return table[1]; }
  complex_matrix* e() { return table[2]; }
  complex_matrix* y() { return table[3]; }
  int mics, refs;
  int rc;
  fe_stage record{};
  aec* s = nullptr;
  complex_matrix* table[4] = {};
};

// A row holds 2 * len floats, real and imaginary parts in turn. Each part has variance 0.01, so a
// bin's mean power is 0.02.
void Randomise(complex_matrix* m, std::mt19937* rng) {
  std::normal_distribution<float> g(0.0f, 0.1f);
  for (int i = 0; i < m->rows; ++i) {
    for (int k = 0; k < 2 * m->len; ++k) m->row[i][k] = g(*rng);
  }
}

double Energy(const complex_matrix* m) {
  double e = 0;
  for (int i = 0; i < m->rows; ++i) {
    for (int k = 0; k < 2 * m->len; ++k) e += m->row[i][k] * m->row[i][k];
  }
  return e;
}

// The fourth configuration value comes back plus one as taps: 1 gives 2 and 3 gives 4. In the last
// row 3.0 is held to a lambda of 1.0, and 6 dB becomes 10^(6/20) = 1.9952623.
TEST(AecStageTest, SettingsFromTheConfiguration) {
  struct Case {
    aec_config config;
    int r, taps;
    bool two_stage;
    int bins_per_call;
    float lambda, gain;
  } cases[] = {
      {{1, 1, kBins, 1, 1.0f, 0, 0}, 2, 2, false, 160, 0.8f, 1.0f},
      {{1, 1, kBins, 1, 101.0f, 0, 0}, 2, 2, true, 160, 0.85f, 1.0f},
      {{1, 1, kBins, 1, 0.0f, 0, 0}, 2, 2, true, 8, 0.85f, 1.0f},     // counts as 116
      {{1, 1, kBins, 0, 5.0f, 0, 0}, 32, 17, false, 32, 0.8f, 1.0f},  // 16 taps
      {{1, 1, 320, 3, 12.0f, 0.5f, 0}, 8, 4, false, 20, 0.5f, 1.0f},  // bins > 160: h 16
      {{1, 1, kBins, 1, 1.0f, 3.0f, 6.0f}, 2, 2, false, 160, 1.0f, 1.9952623f},
  };
  for (const Case& c : cases) {
    Stage st(c.config);
    ASSERT_EQ(kFeOk, st.rc);
    EXPECT_EQ(c.r, st.s->r);
    EXPECT_EQ(c.taps, st.s->taps);
    EXPECT_EQ(c.two_stage, st.s->two_stage);
    EXPECT_EQ(c.bins_per_call, st.s->bins_per_call);
    EXPECT_FLOAT_EQ(c.lambda, st.s->filters[0]->lambda->data[0]);
    EXPECT_FLOAT_EQ(c.gain, st.s->gain);
    // The second filter is looked at just for two-stage rows, where its lambda is 0.9 while the
    // first has 0.85.
    if (c.two_stage) {
      EXPECT_FLOAT_EQ(0.9f, st.s->second->lambda->data[0]);
    }
  }
}

TEST(AecStageTest, SilentReferenceLeavesThePreviousMicrophoneBlock) {
  for (float mode : {1.0f, 101.0f}) {
    Stage st({1, 1, kBins, 1, mode, 0, 0});
    ASSERT_EQ(kFeOk, st.rc);
    std::mt19937 rng(1);
    // Zeros stand for the block before the first one, so the first output must be silent.
    std::vector<float> prev(2 * kBins, 0.0f);
    for (int t = 0; t < 20; ++t) {
      Randomise(st.d(), &rng);
      st.Process();
      for (int k = 0; k < 2 * kBins; ++k) ASSERT_FLOAT_EQ(prev[k], st.e()->row[0][k]) << t;
      EXPECT_EQ(0.0, Energy(st.y()));
      // Updated after the comparison: the output of block t must equal the input of block t - 1.
      prev.assign(st.d()->row[0], st.d()->row[0] + 2 * kBins);
    }
  }
}

// D = H X per bin (plus a little noise): the error falls far below the echo.
TEST(AecStageTest, CancelsAPerBinEchoPath) {
  struct Case {
    const char* name;
    int refs;
    float mode;
    float gain_db;
    double min_db;
  } cases[] = {
      {"one reference", 1, 1.0f, 0, 20},
      {"two stages", 1, 101.0f, 0, 20},
      {"two references", 2, 1.0f, 0, 15},
      {"spread updates", 1, 0.0f, 0, 15},
  };
  for (const Case& c : cases) {
    Stage st({1, c.refs, kBins, 1, c.mode, 0, c.gain_db});
    ASSERT_EQ(kFeOk, st.rc) << c.name;
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 1.0f);
    // One fixed random complex gain per bin and reference, the path the filter has to learn.
    std::vector<std::vector<float>> h(c.refs, std::vector<float>(2 * kBins));
    for (auto& hv : h) {
      for (float& v : hv) v = g(rng);
    }
    double echo = 0, err = 0;
    for (int t = 0; t < 400; ++t) {
      Randomise(st.x(), &rng);
      float* d = st.d()->row[0];
      for (int k = 0; k < kBins; ++k) {
        float re = 1e-4f * g(rng), im = 1e-4f * g(rng);
        for (int l = 0; l < c.refs; ++l) {
          const float* x = st.x()->row[l];
          // Complex product (a + ib)(c + id): the real part is ac - bd, the imaginary part ad +
          // bc. The references add up on top of the noise.
          re += h[l][2 * k] * x[2 * k] - h[l][2 * k + 1] * x[2 * k + 1];
          im += h[l][2 * k] * x[2 * k + 1] + h[l][2 * k + 1] * x[2 * k];
        }
        d[2 * k] = re;
        d[2 * k + 1] = im;
      }
      st.Process();
      // The first 300 blocks are left for convergence. Summing over the last 100 also makes a
      // one-block delay between input and error matter little.
      if (t >= 300) {
        echo += Energy(st.d());
        err += Energy(st.e());
      }
    }
    // 20 dB means the remaining error has less than 1/100 of the echo's energy, 15 dB about 1/32.
    // The gain is 0 dB in these cases, so it does not shift the figure.
    double erle = 10 * std::log10(echo / err);
    std::printf("[ aec      ] %-16s ERLE %.1f dB\n", c.name, erle);
    EXPECT_GT(erle, c.min_db) << c.name;
  }
}

TEST(AecStageTest, ReferenceEqualToMicrophoneIsCancelledAndGainScalesTheError) {
  Stage plain({1, 1, kBins, 1, 1.0f, 0, 0});
  Stage loud({1, 1, kBins, 1, 1.0f, 0, 6.0f});
  ASSERT_EQ(kFeOk, plain.rc);
  ASSERT_EQ(kFeOk, loud.rc);
  std::mt19937 rng(3);
  for (int t = 0; t < 50; ++t) {
    Randomise(plain.d(), &rng);
    // The destination comes first. Both stages get the same block on both inputs, so the gain is
    // the one difference between them.
    complex_matrix_copy(plain.x(), plain.d());
    complex_matrix_copy(loud.d(), plain.d());
    complex_matrix_copy(loud.x(), plain.d());
    plain.Process();
    loud.Process();
    for (int k = 0; k < 2 * kBins; ++k) {
      ASSERT_NEAR(1.9952623f * plain.e()->row[0][k], loud.e()->row[0][k], 1e-6f);
    }
  }
  // weights |D|^2 / (|D|^2 + 0.001) of a spectrum of variance 0.02: the residual is small
  EXPECT_LT(Energy(plain.e()), 0.1 * Energy(plain.d()));
}

// With 160 bins and 8 per call, block t handles bins 8(t - 1) to 8t - 1, so block 20 ends at bin
// 159.
TEST(AecStageTest, SpreadUpdatesVisitEachBinOnceIn20Blocks) {
  Stage st({1, 1, kBins, 1, 0.0f, 0, 0});
  ASSERT_EQ(kFeOk, st.rc);
  std::mt19937 rng(4);
  // A nonzero first value serves as the sign of an update, which works because both inputs are
  // random and not silent.
  auto updated = [&](int k) { return st.s->filters[k]->pxy->row[0][0][0] != 0.0f; };
  for (int t = 1; t <= 20; ++t) {
    Randomise(st.d(), &rng);
    Randomise(st.x(), &rng);
    st.Process();
    EXPECT_TRUE(updated(8 * t - 1)) << t;
    // After block 20 the next index would be 160, past the last bin.
    if (t < 20) {
      EXPECT_FALSE(updated(8 * t)) << t;
    }
  }
  // The position has wrapped round, ready to start the next sweep at bin 0.
  EXPECT_EQ(0, st.s->next_bin);
}

}  // namespace
}  // namespace redezur
