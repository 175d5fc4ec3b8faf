/*
 * Feeds the microphone and far-end signals of one shared echo fixture through LinearEchoPath and
 * judges the result by numbers. One test follows the reported lag block by block, the other
 * measures how far the echo drops and how much of the near end survives. The fixture is built once
 * for the suite, and one that carries an error skips the tests instead of failing them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "aec/delay/tde.h"
#include "testing/aec/echo_fixture.h"
#include "testing/aec/linear_echo_path.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

using testing::EchoFixture;
using testing::EnergyRatioDb;
using testing::LinearEchoPath;

class EchoPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    fixture_ = new EchoFixture(testing::MakeEchoFixture(*dir_));
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete dir_;
  }
  void SetUp() override {
    if (!fixture_->error.empty()) GTEST_SKIP() << fixture_->error;
  }
  static testing::TempDir* dir_;
  static EchoFixture* fixture_;
};

testing::TempDir* EchoPathTest::dir_ = nullptr;
EchoFixture* EchoPathTest::fixture_ = nullptr;

// Seconds of far-end-only signal between convergence and the near end.
constexpr size_t kSettle = 2 * EchoFixture::kRate;

TEST_F(EchoPathTest, DelayEstimateConvergesToTheEchoLag) {
  const EchoFixture& f = *fixture_;
  LinearEchoPath path;
  ASSERT_TRUE(path.ok());
  std::vector<int> lags;
  path.Run(f.mic, f.far, &lags);
  // The first estimate needs a full frame of 16384 samples plus one cycle.
  size_t first = lags.size();
  for (size_t i = 0; i < lags.size(); ++i) {
    if (lags[i] != 0) {
      first = i;
      break;
    }
  }
  ASSERT_LT(first, lags.size()) << "no lag accepted";
  std::printf("[ echo     ] first estimate %d after %.2f s, final %d\n", lags[first], first * 0.01,
              lags.back());
  // Entries are 10 ms apart, so the limit of 3.0 s asks for an index below 300.
  EXPECT_LT(first * 0.01, 3.0);
  // Zero was passed over as no estimate yet; from the first accepted lag on, each block must stay
  // within 8 of the negated echo delay.
  for (size_t i = first; i < lags.size(); ++i) {
    ASSERT_NEAR(lags[i], -EchoFixture::kEchoDelay, 8) << "block " << i;
  }
}

TEST_F(EchoPathTest, CancelsTheEchoOfFarEndSpeech) {
  const EchoFixture& f = *fixture_;
  struct Case {
    const char* name;
    float mode;
    bool post_filter;
    double min_erle_db;
  };
  const Case cases[] = {
      {"single stage", 1.0f, false, 15.0},
      {"two stage", 101.0f, false, 15.0},
      {"two stage + post-filter", 101.0f, true, 20.0},
  };
  for (const Case& c : cases) {
    LinearEchoPath path(4800, c.mode, c.post_filter);
    ASSERT_TRUE(path.ok());
    std::vector<int16_t> out = path.Run(f.mic, f.far);
    // A second, fresh path gets the echo without the near end; subtracting its output from the
    // full run leaves what the near end contributed.
    std::vector<int16_t> echo_only = LinearEchoPath(4800, c.mode, c.post_filter).Run(f.echo, f.far);
    size_t end = static_cast<size_t>(f.near_start);
    double erle = EnergyRatioDb(f.mic, out, kSettle + 16384, end, LinearEchoPath::kLatency);
    // Near end kept: what the near end adds to the output, against the near end itself.
    double sig = 1e-9, err = 1e-9;
    // The output trails the input by kLatency samples, so out[i + kLatency] pairs with near[i],
    // and the bound keeps that index inside the output.
    for (size_t i = end; i + LinearEchoPath::kLatency < out.size(); ++i) {
      double added = out[i + LinearEchoPath::kLatency] - echo_only[i + LinearEchoPath::kLatency];
      sig += static_cast<double>(f.near[i]) * f.near[i];
      err += (added - f.near[i]) * (added - f.near[i]);
    }
    double near_snr = 10.0 * std::log10(sig / err);
    std::printf("[ echo     ] %-24s ERLE %.1f dB, near end kept at SNR %.1f dB\n", c.name, erle,
                near_snr);
    EXPECT_GT(erle, c.min_erle_db) << c.name;
    // At 6 dB the error energy is about a quarter of the near end's, since 10 * log10(4) is 6.02.
    EXPECT_GT(near_snr, 6.0) << c.name;
  }
}

}  // namespace
}  // namespace redezur
