/*
 * Checks the postfilter, which scales the spectrum in table slot 1 in place, using running
 * correlations of that spectrum and of the echo estimate in slot 3. A test fills the two slots,
 * calls Process, then reads slot 1 and the ree and ryy statistics. Those statistics carry over
 * from block to block, so each scenario starts with a new Stage.
 */
#include "aec/postfilter/pf_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "aec/common/fe_codes.h"

namespace redezur {
namespace {

constexpr int kBins = 160;
using cd = std::complex<double>;

// Owns the stage record and the four spectra; s is just a typed view of record.state and is not
// freed separately. The constructor can't return an error, so a test checks rc before it calls
// Process.
struct Stage {
  explicit Stage(int frames) {
    // The 0.2 is the term added to the trace in the gain's denominator;
    // FirstEchoBlockUsesOnlyTheFramesSeen repeats it by hand.
    pf_config c{1, 1, kBins, frames, 0.2f};
    rc = pf_create(&c, &record);
    s = static_cast<pf*>(record.state);
    for (complex_matrix*& m : table) complex_matrix_create(1, kBins, false, &m);
  }
  ~Stage() {
    pf_free(record.state);
    for (complex_matrix* m : table) complex_matrix_free(m);
  }
  void Process() { pf_process(record.state, table); }
  complex_matrix* e() { return table[1]; }
  complex_matrix* y() { return table[3]; }
  int rc;
  fe_stage record{};
  pf* s = nullptr;
  complex_matrix* table[4] = {};
};

cd Bin(const complex_matrix* m, int k) { return {m->row[0][2 * k], m->row[0][2 * k + 1]}; }

void Fill(complex_matrix* m, std::mt19937* rng, float sd) {
  std::normal_distribution<float> g(0.0f, sd);
  for (int k = 0; k < 2 * kBins; ++k) m->row[0][k] = g(*rng);
}

double Energy(const complex_matrix* m) {
  double e = 0;
  for (int k = 0; k < 2 * kBins; ++k) e += m->row[0][k] * m->row[0][k];
  return e;
}

TEST(PfStageTest, NoEchoEstimateLeavesEAndTheStatistics) {
  for (int frames : {0, 2, 3}) {
    Stage st(frames);
    ASSERT_EQ(kFeOk, st.rc);
    EXPECT_EQ(frames < 1 ? 2 : frames, st.s->frames);
    std::mt19937 rng(1);
    for (int t = 0; t < 5; ++t) {
      Fill(st.e(), &rng, 0.1f);
      Fill(st.y(), &rng, 1e-7f);  // below the floor
      std::vector<float> before(st.e()->row[0], st.e()->row[0] + 2 * kBins);
      st.Process();
      for (int k = 0; k < 2 * kBins; ++k) ASSERT_EQ(before[k], st.e()->row[0][k]);
    }
    // Index 6 is the real part of bin 3. Blocks below the floor leave the starting values in
    // place: 100000 on the diagonal of ryy with three frames, zero with two.
    const float diag = frames == 3 ? 100000.0f : 0.0f;
    EXPECT_EQ(0.0f, st.s->ree[0]->row[0][0][0]);
    EXPECT_EQ(diag, st.s->ryy[0]->row[1][1][6]);
  }
}

// The first block with echo energy, by the formula in double precision.
TEST(PfStageTest, FirstEchoBlockUsesOnlyTheFramesSeen) {
  Stage st(2);
  ASSERT_EQ(kFeOk, st.rc);
  std::mt19937 rng(2);
  Fill(st.e(), &rng, 0.3f);
  Fill(st.y(), &rng, 0.3f);
  std::vector<cd> e0(kBins), y0(kBins);
  for (int k = 0; k < kBins; ++k) e0[k] = Bin(st.e(), k), y0[k] = Bin(st.y(), k);
  st.Process();
  for (int k = 0; k < kBins; ++k) {
    // ree = 0.75 e e^H, ryy = 0.75 y y^H with e = (e0, 0), y = (y0, 0)
    double ree00 = 0.75 * std::norm(e0[k]);
    // The second frame is still zero, so its diagonal entry is the loading of 1e-5 alone and inv00
    // reduces to 1 / a. With |e0|^2 = |y0|^2 = 0.18, g00 is about 1, s about 1 / 1.2, and the
    // output about 0.83 e0.
    double a = 0.75 * std::norm(y0[k]) + 1e-5, d = 1e-5;
    double inv00 = d / (a * d);
    // g = inv ree: only g00 = inv00 ree00 is nonzero; trace = g00
    double g00 = inv00 * ree00;
    double s = 1.0 / (g00 + 0.2);
    cd want = s * g00 * e0[k];  // h0 = conj(s g00), g00 real
    cd got = Bin(st.e(), k);
    ASSERT_NEAR(want.real(), got.real(), 2e-4 * std::abs(e0[k]) + 1e-6) << k;
    ASSERT_NEAR(want.imag(), got.imag(), 2e-4 * std::abs(e0[k]) + 1e-6) << k;
    EXPECT_NEAR(ree00, st.s->ree[0]->row[0][0][2 * k], 1e-6 + 1e-5 * ree00);
  }
}

TEST(PfStageTest, LongerHistoryKeepsTheInverseBounded) {
  Stage st(3);
  ASSERT_EQ(kFeOk, st.rc);
  std::mt19937 rng(3);
  Fill(st.e(), &rng, 0.3f);
  complex_matrix_fill(st.y(), 0.0f, 0.0f);
  st.y()->row[0][0] = 1.0f;  // energy only in bin 0
  st.Process();
  // Bins without echo: 100000 I / 0.25 passes the trace limit and is scaled by 0.01.
  for (int k = 1; k < kBins; ++k) {
    ASSERT_NEAR(4000.0f, st.s->ryy[0]->row[2][2][2 * k], 0.1f) << k;
    ASSERT_EQ(0.0f, st.s->ryy[0]->row[0][1][2 * k]) << k;
  }
  for (int t = 0; t < 50; ++t) {
    Fill(st.e(), &rng, 0.3f);
    Fill(st.y(), &rng, 0.3f);
    st.Process();
    for (int k = 0; k < kBins; ++k) {
      float tr = 0;
      for (int i = 0; i < 3; ++i) tr += st.s->ryy[0]->row[i][i][2 * k];
      ASSERT_TRUE(std::isfinite(tr));
      // The bound is 1,600,000. Dividing by 0.25 can make an inverse grow fourfold per block, so
      // without the scaling at the trace limit it would run away over many blocks.
      ASSERT_LE(tr, 100000.0f * 4.0f / 0.25f);
    }
    for (int k = 0; k < 2 * kBins; ++k) ASSERT_TRUE(std::isfinite(st.e()->row[0][k]));
  }
}

// Residual echo that follows Y is suppressed; a near end unrelated to Y is
// attenuated far less.
TEST(PfStageTest, SuppressesWhatFollowsTheEchoEstimate) {
  struct Case {
    const char* name;
    float echo_part;
    double min_drop_db, max_drop_db;
  } cases[] = {{"residual echo", 1.0f, 6.0, 100.0}, {"near end", 0.0f, 0.0, 6.0}};
  for (const Case& c : cases) {
    Stage st(2);
    ASSERT_EQ(kFeOk, st.rc);
    std::mt19937 rng(4);
    double in = 0, out = 0;
    for (int t = 0; t < 200; ++t) {
      Fill(st.y(), &rng, 0.3f);
      // Drawn in both cases, even where it is then overwritten, so both consume the same random
      // sequence and see the same Y.
      Fill(st.e(), &rng, 0.1f);
      for (int k = 0; k < 2 * kBins; ++k) {
        float v = c.echo_part * 0.5f * st.y()->row[0][k];
        st.e()->row[0][k] = c.echo_part > 0 ? v : st.e()->row[0][k];
      }
      double ein = Energy(st.e());
      st.Process();
      // Leaves out the first 20 blocks, while the statistics are still building up. The 6 dB limit
      // below corresponds to about a quarter of the input energy.
      if (t >= 20) {
        in += ein;
        out += Energy(st.e());
      }
    }
    double drop = 10 * std::log10(in / out);
    std::printf("[ pf       ] %-14s drop %.1f dB\n", c.name, drop);
    EXPECT_GT(drop, c.min_drop_db) << c.name;
    EXPECT_LT(drop, c.max_drop_db) << c.name;
  }
}

}  // namespace
}  // namespace redezur
