// Filter banks and MFCCs against torchaudio's Kaldi-compatible fbank/mfcc on
// spoken audio (fixtures made by make_fe_fixtures.py beside the data).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/engine_core/fe/waveform2filterbank.h"
#include "fe_test_support.h"

namespace deradudo {
namespace {

using fe_test::Matrix;

struct ReferenceCase {
  const char* name;
  const char* options;
  const char* speech;
  const char* reference;
};

// Log values are compared on an absolute scale (they are logarithms), the
// cepstra relative to the frame's largest magnitude.
constexpr float kLogTolerance = 5e-4f;
constexpr float kCepstrumTolerance = 1e-4f;

const ReferenceCase kCases[] = {
    {"fbank16k",
     "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
     "--Waveform2Filterbank::dither=0\n",
     "speech16k.s16", "fbank16k_logfb.f32"},
    {"mfcc16k_energy",
     "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC\n"
     "--Waveform2Filterbank::dither=0\n",
     "speech16k.s16", "mfcc16k_energy.f32"},
    {"mfcc8k_c0",
     "--input-type=FE_8K_16BIT_PCM\n--output-type=FE_MFCC0\n"
     "--Waveform2Filterbank::dither=0\n",
     "speech8k.s16", "mfcc8k_c0.f32"},
};

class ReferenceFeaturesTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceFeaturesTest, MatchesTorchaudioKaldi) {
  const ReferenceCase& c = GetParam();
  auto pipeline = fe_test::MakePipeline(c.options);
  const Matrix ref = fe_test::ReadMatrix(c.reference);
  const Matrix got = fe_test::RunPipeline(pipeline.get(), fe_test::ReadSpeech(c.speech), 0);
  ASSERT_EQ(got.cols, ref.cols);
  ASSERT_EQ(got.rows, ref.rows);
  const bool cepstra = std::string(c.reference).find("mfcc") != std::string::npos;
  float worst = 0.0f;
  for (int32_t r = 0; r < ref.rows; ++r) {
    float scale = 1.0f;
    if (cepstra) {
      for (int32_t k = 0; k < ref.cols; ++k) scale = std::max(scale, std::fabs(ref.At(r, k)));
    }
    for (int32_t k = 0; k < ref.cols; ++k) {
      const float err = std::fabs(got.At(r, k) - ref.At(r, k)) / scale;
      worst = std::max(worst, err);
      ASSERT_LE(err, cepstra ? kCepstrumTolerance : kLogTolerance)
          << "frame " << r << " value " << k << ": " << got.At(r, k) << " vs " << ref.At(r, k);
    }
  }
  RecordProperty("worst_error", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceFeaturesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The filter bank with its log energy last, at 8 kHz (256-point FFT).
TEST(ReferenceFeaturesTest, FilterBankWithEnergyAt8k) {
  // FE_MFCC sets the energy flag; the filter bank is its first component.
  auto pipeline = fe_test::MakePipeline(
      "--input-type=FE_8K_16BIT_PCM\n--output-type=FE_MFCC\n--Waveform2Filterbank::dither=0\n");
  const Matrix ref = fe_test::ReadMatrix("fbank8k_energy.f32");
  ASSERT_EQ(pipeline->NumMelBins(), 24);
  // Tap the filter bank's frames by pushing the windows straight into it.
  FrontendComponentInterface* fbank = pipeline->Component(0);
  const std::vector<int16_t> speech = fe_test::ReadSpeech("speech8k.s16");
  const int32_t w = pipeline->NumSamplePerFrameWindow();
  const int32_t s = pipeline->NumSamplePerFrameShift();
  ASSERT_EQ(w, 200);
  auto* filterbank = dynamic_cast<Waveform2Filterbank*>(fbank);
  ASSERT_NE(filterbank, nullptr);
  std::vector<float> window(static_cast<size_t>(w));
  std::vector<float> out(24);
  int32_t frames = 0;
  for (size_t start = 0; start + static_cast<size_t>(w) <= speech.size(); start += s, ++frames) {
    for (int32_t i = 0; i < w; ++i) window[static_cast<size_t>(i)] = speech[start + i];
    filterbank->MfccCompute(window.data(), out.data());
    ASSERT_LT(frames, ref.rows);
    for (int32_t k = 0; k < 24; ++k) {
      ASSERT_NEAR(out[static_cast<size_t>(k)], ref.At(frames, k), kLogTolerance)
          << "frame " << frames << " value " << k;
    }
  }
  EXPECT_EQ(frames, ref.rows);
}

}  // namespace
}  // namespace deradudo
