// The linear echo path on a fixed input against what it gave before the
// delay estimator's transforms were replaced: the same delay and peak lag
// at every block, the same output samples (as per-block sums) but for
// rounding, and each cycle's peak correlation within 1e-6. The reference
// file is remade by tests/data/aec/make_tde_reference.sh, only after a
// deliberate change.
//
// The reference was made on x86. Another machine's FFT library, tanhf and
// fused multiply-adds give other last bits of the float path, and an output
// that lies within those bits of a rounding boundary comes out one sample
// step away (arm64: 12 of 800 blocks, one sample each). So a block may
// differ by at most kRoundedSamples samples of one step each: its sum by at
// most that many, its sum of squares by at most that many times
// 2 * |s| + 1 for a sample s, |s| <= sqrt(sum of squares); and at most one
// block in kRoundedBlockShare. A real fault moves far more: a wrong delay
// or lag fails exactly, a gain or offset error of one step moves the sum of
// a 160-sample block by far more than 2, and a systematic rounding change
// touches most blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aec/common/fe_codes.h"
#include "aec/delay/tde.h"
#include "aec/delay/tde_fft.h"
#include "testing/aec/linear_echo_path.h"

namespace redezur {
namespace {

const char* kTdeReferenceFile = REDEZUR_SOURCE_DIR "/tests/data/aec/tde_linear_path_reference.txt";

constexpr int64_t kRoundedSamples = 2;
constexpr size_t kRoundedBlockShare = 20;

struct BlockRecord {
  int delay = 0;
  int last_lag = 0;
  int64_t sum = 0;
  int64_t sum_sq = 0;
  double peak = 0;  // the normalised correlation at the last peak
};

// Far-end noise; the microphone hears it 480 samples late for four
// seconds, then 800 samples late, over a quiet near end.
void MakeTdeReferenceInput(std::vector<int16_t>* mic, std::vector<int16_t>* far) {
  constexpr size_t kLen = 8 * 16000;
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> far_dist(-6000, 6000);
  std::uniform_int_distribution<int> near_dist(-60, 60);
  far->resize(kLen);
  mic->assign(kLen, 0);
  for (auto& s : *far) s = static_cast<int16_t>(far_dist(rng));
  for (size_t i = 0; i < kLen; ++i) {
    const size_t lag = i < kLen / 2 ? 480 : 800;
    const int echo = i >= lag ? (*far)[i - lag] / 2 : 0;
    (*mic)[i] = static_cast<int16_t>(echo + near_dist(rng));
  }
}

// portable: the estimator's transforms and updates in their portable
// form, also where the CPU would take the AVX2 ones.
std::vector<BlockRecord> RunTdeReferencePath(bool portable) {
  std::vector<int16_t> mic, far;
  MakeTdeReferenceInput(&mic, &far);
  testing::LinearEchoPath path;
  std::vector<BlockRecord> records;
  if (!path.ok()) return records;
  tde* t = path.mutable_estimator();
  const int32_t n = 2 * t->half;
  if (portable && t->wide) {
    tde_fft_free(t->fft);
    t->fft = nullptr;
    if (tde_fft_create(n, false, &t->fft) != kFeOk) return records;
    t->wide = 0;
  }
  int16_t out[testing::LinearEchoPath::kBlock];
  for (size_t b = 0; b + testing::LinearEchoPath::kBlock <= mic.size();
       b += testing::LinearEchoPath::kBlock) {
    path.Process(&mic[b], &far[b], out);
    BlockRecord r;
    r.delay = tde_delay(t);
    r.last_lag = t->last_lag;
    for (int16_t s : out) {
      r.sum += s;
      r.sum_sq += int64_t{s} * s;
    }
    r.peak = t->ifft_out[(t->last_lag + n) % n];
    records.push_back(r);
  }
  return records;
}

std::vector<BlockRecord> ReadTdeReference() {
  std::vector<BlockRecord> records;
  std::ifstream in(kTdeReferenceFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    BlockRecord r;
    fields >> r.delay >> r.last_lag >> r.sum >> r.sum_sq >> r.peak;
    if (fields) records.push_back(r);
  }
  return records;
}

class TdeReferenceTest : public ::testing::TestWithParam<bool> {};

TEST_P(TdeReferenceTest, LinearPathMatchesTheStoredOutput) {
  const std::vector<BlockRecord> now = RunTdeReferencePath(GetParam());
  ASSERT_FALSE(now.empty());
  if (const char* path = std::getenv("REDEZUR_WRITE_TDE_REFERENCE")) {
    std::FILE* f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr) << path;
    std::fprintf(f, "# delay last_lag sum sum_sq peak, per 160-sample block\n");
    for (const BlockRecord& r : now) {
      std::fprintf(f, "%d %d %lld %lld %.9g\n", r.delay, r.last_lag, static_cast<long long>(r.sum),
                   static_cast<long long>(r.sum_sq), r.peak);
    }
    ASSERT_EQ(std::fclose(f), 0);
  }
  const std::vector<BlockRecord> stored = ReadTdeReference();
  ASSERT_EQ(stored.size(), now.size()) << kTdeReferenceFile;
  bool moved = false;
  size_t rounded_blocks = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    ASSERT_EQ(now[i].delay, stored[i].delay) << "block " << i;
    ASSERT_EQ(now[i].last_lag, stored[i].last_lag) << "block " << i;
    const int64_t largest_sample =
        static_cast<int64_t>(std::sqrt(static_cast<double>(stored[i].sum_sq))) + 1;
    ASSERT_LE(std::llabs(now[i].sum - stored[i].sum), kRoundedSamples) << "block " << i;
    ASSERT_LE(std::llabs(now[i].sum_sq - stored[i].sum_sq),
              kRoundedSamples * (2 * largest_sample + 1))
        << "block " << i;
    ASSERT_NEAR(now[i].peak, stored[i].peak, 1e-6) << "block " << i;
    if (now[i].sum != stored[i].sum || now[i].sum_sq != stored[i].sum_sq) ++rounded_blocks;
    moved = moved || now[i].delay != now[0].delay;
  }
  EXPECT_LE(rounded_blocks, now.size() / kRoundedBlockShare);
  // The input is built so that the estimate changes on the way.
  EXPECT_TRUE(moved);
  EXPECT_EQ(now.back().delay, -800);
}

INSTANTIATE_TEST_SUITE_P(Paths, TdeReferenceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Portable" : "Native";
                         });

}  // namespace
}  // namespace redezur
