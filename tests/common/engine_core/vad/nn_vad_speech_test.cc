// End to end on real speech: espeak-ng speech spliced between stretches of
// white noise, through the detector's own feature pipeline (10 log mel
// energies) and a hand-weighted network on their mean.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/engine_core/vad/pim_vad.h"
#include "common/engine_core/vad/vad_front_end.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

constexpr int32_t kRate = 16000;

struct Spliced {
  std::vector<int16_t> audio;
  int32_t onset_ms = 0;   // first sample of speech
  int32_t offset_ms = 0;  // last sample of speech
};

// Noise, the spoken text, noise; false when the tools are missing.
bool MakeSpliced(const redezur::testing::TempDir& dir, const std::string& text, int32_t lead_ms,
                 int32_t tail_ms, Spliced* out) {
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech.raw");
  if (redezur::testing::RunCommand({"espeak-ng", "-w", wav, text}) != 0) return false;
  if (redezur::testing::RunCommand(
          {"sox", wav, "-r", "16000", "-b", "16", "-c", "1", "-e", "signed-integer", raw}) != 0) {
    return false;
  }
  const std::string bytes = redezur::testing::ReadFile(raw);
  std::vector<int16_t> speech(bytes.size() / 2);
  std::memcpy(speech.data(), bytes.data(), speech.size() * 2);
  size_t first = 0;
  size_t last = 0;
  for (size_t i = 0; i < speech.size(); ++i) {
    if (std::abs(speech[i]) > 300) {
      if (first == 0) first = i;
      last = i;
    }
  }
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  auto add_noise = [&](int32_t ms) {
    for (int32_t i = 0; i < ms * kRate / 1000; ++i) {
      out->audio.push_back(static_cast<int16_t>(noise(rng)));
    }
  };
  add_noise(lead_ms);
  const size_t base = out->audio.size();
  // The clip's own silences get the same noise floor.
  for (int16_t s : speech) out->audio.push_back(static_cast<int16_t>(s + noise(rng)));
  add_noise(tail_ms);
  out->onset_ms = static_cast<int32_t>((base + first) * 1000 / kRate);
  out->offset_ms = static_cast<int32_t>((base + last) * 1000 / kRate);
  return true;
}

TEST(VadSpeechTest, BoundariesLieWithinTheMarginsOfTheSplicePoints) {
  SetVadFrontEndFactory(nullptr);
  redezur::testing::TempDir dir;
  Spliced sp;
  if (!MakeSpliced(dir, "hello there, how are you today", 1000, 2000, &sp)) {
    GTEST_SKIP() << "espeak-ng or sox missing";
  }
  const std::string cfg = dir.File("vad.cfg");
  redezur::testing::WriteFile(cfg,
                              "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_LOGFB\n"
                              "--Waveform2Filterbank::num-mel-bins=10\n"
                              "--Waveform2Filterbank::dither=0\n"
                              "--NNVAD::sample-frequency=16000\n");
  const std::string model =
      std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/vad/energy_logfb.bin";
  PimVad* vad = PimVad::Create(cfg.c_str(), model.c_str());
  ASSERT_NE(nullptr, vad);
  vad->Reset();
  std::vector<PimVadSegment> pieces;
  std::vector<int16_t> voice;
  auto take = [&](PimVadResult* r) {
    for (int32_t i = 0; i < r->segment_count; ++i) {
      pieces.push_back(r->segments[i]);
      voice.insert(voice.end(), r->segments[i].data,
                   r->segments[i].data + r->segments[i].length / 2);
    }
    PimVad::FreeResult(&r);
  };
  for (size_t i = 0; i + 320 <= sp.audio.size(); i += 320) {
    vad->SetData2(&sp.audio[i], 640, false);
    take(vad->GetResult());
  }
  vad->SetData2(nullptr, 0, true);
  take(vad->GetResult());
  PimVad::Destroy(vad);

  ASSERT_FALSE(pieces.empty());
  ASSERT_EQ(1, pieces.front().has_start);
  ASSERT_EQ(1, pieces.back().has_end);
  const int32_t start = pieces.front().start;
  const int32_t end = pieces.back().end;
  // The start goes back by the window (300 ms) and the lookback (120 ms)
  // from where the window turned to speech, 200 ms into it; the end lies
  // about half a window plus the lookahead (120 ms) after the speech.
  RecordProperty("start_ms", start);
  RecordProperty("end_ms", end);
  RecordProperty("onset_ms", sp.onset_ms);
  RecordProperty("offset_ms", sp.offset_ms);
  EXPECT_LE(start, sp.onset_ms) << "onset " << sp.onset_ms;
  EXPECT_GE(start, sp.onset_ms - 300 - 120) << "onset " << sp.onset_ms;
  EXPECT_GE(end, sp.offset_ms) << "offset " << sp.offset_ms;
  EXPECT_LE(end, sp.offset_ms + 150 + 120 + 50) << "offset " << sp.offset_ms;
  // The pieces hold the audio from the start on, frame for frame.
  ASSERT_GE(voice.size(), static_cast<size_t>(sp.offset_ms - start) * 16);
  EXPECT_EQ(0, std::memcmp(voice.data(), &sp.audio[static_cast<size_t>(start) * 16],
                           static_cast<size_t>(sp.offset_ms - start) * 16 * 2));
}

}  // namespace
}  // namespace deradudo
