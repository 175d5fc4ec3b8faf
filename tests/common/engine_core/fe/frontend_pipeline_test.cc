/*
 * Drives the whole feature front end, from samples or stored feature matrices to the output
 * matrix, and checks dimensions, frame counts, energy records, log texts and status codes. Most
 * tests get a configured pipeline from fe_test::MakePipeline, push 16-bit samples with PushAudio,
 * and read the result with PeekFeatures, SkipFeatures or ReadFeatures; InputFinished ends an
 * utterance and Reset begins another on the same object. Tests that need the status of an init
 * call create the FrontendPipeline themselves. Two helpers build a Kaldi archive header and a
 * model pack in memory. Many expected numbers rest on 8 kHz audio, with windows of 200 samples and
 * shifts of 80.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/engine_core/fe/waveform2pitch.h"
#include "fe_test_support.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using fe_test::Matrix;
// NaN cannot collide with an expected feature value, but it also compares unequal to itself, so it
// has to be looked for with std::isnan and not with ==.
constexpr float kUnchecked = std::numeric_limits<float>::quiet_NaN();

// One option text and the geometry expected from it. The shifts are those of the output frames,
// after decimation: +Dec3 turns 80 samples and 10 ms into 240 and 30 at 8 kHz, and gives 480
// samples but the same 30 ms at 16 kHz.
struct OutputTypeCase {
  const char* options;
  // Size of one frame at the end of the chain. With the default context of 11 frames, 13 cepstra
  // give 143, 23 mel values 253 and 40 raw values 440. Pitch adds 3 values to 13, and one order of
  // deltas doubles those 16 to 32.
  uint32_t feature_dim;
  // The log energy counts as a bin where the chain carries it, so 24 stands for 23 mel values plus
  // the energy.
  int32_t mel_bins;
  int32_t shift_samples;
  int64_t shift_ms;
  float silence_first;  // value 0 of a frame of digital silence, or unchecked
};

// The worked values of the output types, with their silence floor.
const OutputTypeCase kOutputTypes[] = {
    {"", 143, 24, 80, 10, kUnchecked},  // FE_8K_16BIT_PCM, FE_MFCC_0_D_A+N+P
    {"--output-type=FE_LOGFB_D_A+N+P\n--Waveform2Filterbank::dither=0\n", 253, 23, 80, 10,
     -87.33654f},
    {"--output-type=FE_MFCC0_Delta2+Dec3\n", 39, 23, 240, 30, kUnchecked},
    {"--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC0_Delta2+Dec3\n", 39, 23, 480, 30,
     kUnchecked},
    {"--input-type=FE_RAW\n--output-type=FE_RAW40+P\n", 440, 40, 0, 10, kUnchecked},
    {"--output-type=FE_MFCC\n--Waveform2Filterbank::dither=0\n", 13, 24, 80, 10, -87.33654f},
    {"--output-type=FE_MFCC0\n", 13, 23, 80, 10, kUnchecked},
    {"--output-type=FE_MFCC_Delta\n", 13, 24, 80, 10, kUnchecked},
    {"--output-type=FE_MFCC_PITCH\n--Waveform2Pitch::sample-frequency=8000\n", 16, 24, 80, 10,
     kUnchecked},
    {"--output-type=FE_MFCC_PITCH_Delta1\n--Waveform2Pitch::sample-frequency=8000\n", 32, 24, 80,
     10, kUnchecked},
    {"--output-type=FE_MFCC+Dec\n", 13, 24, 0, 0, kUnchecked},
    {"--output-type=FE_MFCC+Dec2+P\n", 143, 24, 160, 20, kUnchecked},
    {"--output-type=fe_mfcc\n", 0, 0, 80, 10, kUnchecked},
};

TEST(FrontendPipelineTest, OutputTypes) {
  for (const OutputTypeCase& c : kOutputTypes) {
    // A new pipeline for each row, so that no option of one row can leak into the next.
    auto p = fe_test::MakePipeline(c.options);
    EXPECT_EQ(p->FeatureDim(), c.feature_dim) << c.options;
    EXPECT_EQ(p->NumMelBins(), c.mel_bins) << c.options;
    EXPECT_EQ(p->NumSamplePerFrameShift(), c.shift_samples) << c.options;
    EXPECT_EQ(p->FrameShiftInMs(), c.shift_ms) << c.options;
    if (!std::isnan(c.silence_first)) {
      // The rows that get here switch dither off, since noise added to the zeros would lift the
      // values off the floor. The floor, -87.33654, is the natural logarithm of the smallest
      // normal float, about 1.1755e-38.
      std::vector<int16_t> silence(8000, 0);
      const Matrix m = fe_test::RunPipeline(p.get(), silence, 0);
      // ASSERT and not EXPECT: with no rows, reading value (0, 0) below would go past the end of
      // the matrix.
      ASSERT_GT(m.rows, 0) << c.options;
      EXPECT_FLOAT_EQ(m.At(0, 0), c.silence_first) << c.options;
    }
  }
}

// Type names are case-sensitive, and a raw type needs its dimension as a suffix, as in FE_RAW40.
// The log is what tells the user; in the table above the chain of the unknown type just shows a
// feature dimension of 0.
TEST(FrontendPipelineTest, BadOutputTypesAreReported) {
  const struct {
    const char* options;
    const char* message;
  } cases[] = {
      {"--output-type=fe_mfcc\n", "Unknown output base type fe_mfcc"},
      {"--input-type=FE_RAW\n--output-type=FE_RAW+P\n",
       "raw feature dimension not set, use FE_RAWxx"},
  };
  for (const auto& c : cases) {
    // The capture must exist before the pipeline is made, because the message is written during
    // that call.
    redezur::testing::LogCapture log;
    auto p = fe_test::MakePipeline(c.options);
    EXPECT_TRUE(log.Contains(c.message)) << c.options;
  }
}

// Status 8 stands for a text that does not parse, here one without its leading dashes, and 14 for
// options that parse but have a value that is refused. An empty text and a missing file are no
// errors: both leave the defaults in force.
TEST(FrontendPipelineTest, InitialisationResults) {
  redezur::testing::TempDir dir;
  const struct {
    std::string config;
    bool is_file;
    int32_t status;
  } cases[] = {
      {"--input-type=FE_16K_16BIT_PCM_X\n", false, 14},
      {"--input-type=FE_44K\n", false, 14},
      {"input-type=FE_RAW\n", false, 8},
      {dir.File("missing.cfg"), true, 0},
      {"", false, 0},
      {"--frame-length=30\n", false, 0},
      {"--frame-length=1001\n", false, 14},
      {"--frame-length=100000\n", false, 14},
      {"--frame-length=134218\n", false, 14},
      {"--frame-length=0\n", false, 14},
      {"--frame-length=-25\n", false, 14},
      {"--frame-shift=0\n", false, 14},
      {"--frame-shift=2147483647\n", false, 14},
  };
  for (const auto& c : cases) {
    // Each case needs its own object, because a pipeline that has been initialised once refuses a
    // second init, as the end of this test shows.
    FrontendPipeline p;
    redezur::testing::LogCapture log;
    EXPECT_EQ(p.InitFromConfig(c.config, "", c.is_file), c.status) << c.config;
    if (c.config.find("--frame-") == 0 && c.status != 0) {
      // Cuts the bare option name out of the text: in "--frame-length=1001" the '=' is at index
      // 14, so 12 characters from index 2 give "frame-length". The log has to name the option at
      // fault.
      const std::string option = c.config.substr(2, c.config.find('=') - 2);
      EXPECT_TRUE(log.Contains("option " + option + "=")) << log.Text();
      EXPECT_TRUE(log.Contains("refused")) << log.Text();
    }
  }
  // A file that does not exist gives the default chain.
  FrontendPipeline defaults;
  EXPECT_EQ(defaults.InitFromFile(dir.File("missing.cfg")), 0);
  EXPECT_EQ(defaults.StrInputType(), "FE_8K_16BIT_PCM");
  EXPECT_EQ(defaults.SampleRate(), 8000);
  EXPECT_EQ(defaults.FeatureDim(), 143);
  redezur::testing::WriteFile(dir.File("fe.cfg"), "--input-type=FE_16K_16BIT_PCM\n");
  FrontendPipeline p;
  EXPECT_EQ(p.InitFromFile(dir.File("fe.cfg")), 0);
  EXPECT_EQ(p.SampleRate(), 16000);
  // The window follows the sample rate: 25 ms at 16 kHz are 400 samples.
  EXPECT_EQ(p.NumSamplePerFrameWindow(), 400);
  EXPECT_EQ(p.StrInputType(), "FE_16K_16BIT_PCM");
  // This is the same file that was just accepted, so the refusal comes from the state of the
  // object and not from the options. A new configuration needs a new pipeline.
  EXPECT_EQ(p.InitFromFile(dir.File("fe.cfg")), 14);  // only once
}

// With pitch in the chain every frame hands a shift of samples to the pitch
// component from a queue that holds a window: a shift longer than the
// window is refused at init. Without pitch only the window is read, and
// the frames then skip samples.
TEST(FrontendPipelineTest, PitchNeedsAShiftNoLongerThanTheWindow) {
  // The third case shows that a shift equal to the window is still allowed. The last one has the
  // geometry of the first but no pitch, and passes.
  const struct {
    const char* options;
    int32_t status;
  } cases[] = {
      {"--output-type=FE_LOGFB_PITCH\n--frame-length=10\n--frame-shift=25\n", 14},
      {"--output-type=FE_MFCC_PITCH_Delta1\n--frame-length=20\n--frame-shift=30\n", 14},
      {"--output-type=FE_LOGFB_PITCH\n--frame-length=20\n--frame-shift=20\n", 0},
      {"--output-type=FE_LOGFB\n--frame-length=10\n--frame-shift=25\n", 0},
  };
  // Its tail, once the windows are cut, is longer than a window and shorter
  // than a shift in the refused cases.
  std::vector<int16_t> audio(8100);
  // 8100 leaves 100 over a shift of 200, between the 80-sample window and the shift, and 180 over
  // a shift of 240, between 160 and 240. The subtraction is unsigned and wraps for small
  // remainders; the cast to 16 bits brings it back, so that i = 0 gives -1000.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>((i * 37) % 2001 - 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The pitch rate is set to the 8 kHz of the input in every case, so a refusal can only concern
    // the shift. The last chain has no pitch component and accepts the option all the same.
    const std::string options =
        std::string(c.options) + "--Waveform2Pitch::sample-frequency=8000\n";
    FrontendPipeline p;
    redezur::testing::LogCapture log;
    const int32_t status = p.InitFromConfig(options, "", false);
    EXPECT_EQ(c.status, status);
    if (status != 0) {
      EXPECT_TRUE(log.Contains("refused: with pitch it must not exceed frame-length="))
          << log.Text();
      // A refused pipeline has no usable chain, so no audio is pushed into it.
      continue;
    }
    // PushAudio takes its length in bytes, hence two for each sample.
    EXPECT_TRUE(p.PushAudio(audio.data(), static_cast<int32_t>(audio.size() * 2), 1));
    EXPECT_TRUE(p.InputFinished());
    EXPECT_GT(p.NumFramesReady(), 0u);
  }
}

// 1000 samples hold (1000 - 200) / 80 + 1 = 11 windows. Each frame removes one shift and not one
// window from the queue, so 1000 - 11 * 80 = 120 samples stay behind as the start of frame 11.
TEST(FrontendPipelineTest, FramesAreCutInBatchesFromWholeWindows) {
  auto p = fe_test::MakePipeline("--output-type=FE_MFCC\n");
  std::vector<int16_t> audio(1000, 100);
  ASSERT_TRUE(p->PushAudio(audio.data(), 2000, 1));
  EXPECT_EQ(p->FrameCounter(), 11);
  EXPECT_EQ(p->NumQueuedSamples(), 120u);
  EXPECT_EQ(p->NumFramesReady(), 11u);
  // 161 bytes are 80 whole samples. With the 120 queued ones they make exactly one more window of
  // 200.
  ASSERT_TRUE(p->PushAudio(audio.data(), 161, 2));  // an odd last byte is ignored
  EXPECT_EQ(p->FrameCounter(), 12);
  ASSERT_EQ(p->FrameEnergyLog().size(), 12u);
  // The energy is the plain sum of squares over the window, not a mean: 200 * 100 * 100 = 2000000,
  // about 63 dB.
  EXPECT_NEAR(p->FrameEnergyLog()[3].energy_db, 10 * std::log10(1e-6 + 200 * 100.0 * 100.0), 1e-9);
  EXPECT_EQ(p->FrameEnergyLog()[3].frame_index, 3);
  // Without a pitch component the tail never becomes a frame.
  EXPECT_TRUE(p->InputFinished());
  // The 120 samples left after the twelfth frame are shorter than a window, so the count stays as
  // it was.
  EXPECT_EQ(p->FrameCounter(), 12);
}

// The sum of squares is 0 here, and the 1e-6 added before the logarithm keeps the result finite:
// 10 * log10(1e-6) = -60.
TEST(FrontendPipelineTest, SilenceIsMinusSixtyDecibels) {
  auto p = fe_test::MakePipeline("--output-type=FE_MFCC\n");
  std::vector<int16_t> audio(200, 0);
  ASSERT_TRUE(p->PushAudio(audio.data(), 400, 1));
  ASSERT_EQ(p->FrameEnergyLog().size(), 1u);
  EXPECT_DOUBLE_EQ(p->FrameEnergyLog()[0].energy_db, -60.0);
}

TEST(FrontendPipelineTest, UnsupportedQuantizationQueuesNothing) {
  redezur::testing::LogCapture log;
  auto p = fe_test::MakePipeline("--output-type=FE_MFCC\n");
  std::vector<int16_t> audio(300, 7);
  // The call returns true although it takes no samples, so a caller learns of the bad code from
  // the log alone. The other tests pass 1 or 2 here, and both read two bytes as one sample.
  EXPECT_TRUE(p->PushAudio(audio.data(), 600, 3));
  EXPECT_TRUE(log.Contains("unsupported wav quantization"));
  EXPECT_EQ(p->NumQueuedSamples(), 0u);
  EXPECT_EQ(p->FrameCounter(), 0);
}

TEST(FrontendPipelineTest, PitchTakesTheTailInShiftBlocks) {
  auto p = fe_test::MakePipeline(
      "--output-type=FE_MFCC_PITCH\n--Waveform2Pitch::sample-frequency=8000\n");
  std::vector<int16_t> audio(100, 50);
  ASSERT_TRUE(p->PushAudio(audio.data(), 200, 1));
  // 100 samples are short of the 200-sample window, so until the input is finished they just wait
  // in the queue.
  EXPECT_EQ(p->FrameCounter(), 0);
  EXPECT_EQ(p->NumQueuedSamples(), 100u);
  // Shorter than a window: two shift blocks (80, then 20 and 60 zeros) go
  // to the pitch component, each with its energy record.
  EXPECT_TRUE(p->InputFinished());
  EXPECT_EQ(p->FrameCounter(), 2);
  ASSERT_EQ(p->FrameEnergyLog().size(), 2u);
  // The padding zeros add nothing to the energy of the second block: its 20 real samples give 20 *
  // 50 * 50 = 50000, about 47 dB.
  EXPECT_NEAR(p->FrameEnergyLog()[1].energy_db, 10 * std::log10(1e-6 + 20 * 2500.0), 1e-9);
  EXPECT_EQ(p->NumQueuedSamples(), 0u);
}

// Dither is random noise on the samples, so exact equality of the two runs means that Reset must
// also take the dither sequence back to its start, besides the frame counter, the energy log and
// the queued frames.
TEST(FrontendPipelineTest, ResetStartsTheSameUtteranceAgain) {
  auto p = fe_test::MakePipeline("");  // defaults, dither on
  const std::vector<int16_t> speech = fe_test::ReadSpeech("speech8k.s16");
  const Matrix first = fe_test::RunPipeline(p.get(), speech, 0);
  // Guards the comparison at the end, which two empty results would pass as well.
  ASSERT_GT(first.rows, 100);
  EXPECT_TRUE(p->Reset());
  EXPECT_EQ(p->FrameCounter(), 0);
  EXPECT_TRUE(p->FrameEnergyLog().empty());
  EXPECT_EQ(p->NumFramesReady(), 0u);
  const Matrix second = fe_test::RunPipeline(p.get(), speech, 0);
  EXPECT_EQ(first.values, second.values);
}

TEST(FrontendPipelineTest, ReadPeekAndSkip) {
  auto p = fe_test::MakePipeline("--output-type=FE_MFCC\n");
  // One window and nine further shifts, 920 samples, make exactly ten frames.
  std::vector<int16_t> audio(200 + 80 * 9, 300);
  ASSERT_TRUE(p->PushAudio(audio.data(), static_cast<int32_t>(audio.size() * 2), 1));
  ASSERT_EQ(p->NumFramesReady(), 10u);
  xnnFloatRuntimeMatrix m;
  EXPECT_EQ(p->PeekFeatures(4, m), 4u);
  // The output has one column for each frame and one row for each feature value.
  EXPECT_EQ(m.Rows(), 13u);
  EXPECT_EQ(m.Cols(), 4u);
  // Peeking copies frames but leaves them queued, so the skip below starts again at frame 0.
  EXPECT_EQ(p->NumFramesReady(), 10u);
  EXPECT_EQ(p->SkipFeatures(3), 3u);
  // Asking for more than is ready is no error: after three of ten frames were skipped, the
  // remaining seven are returned.
  EXPECT_EQ(p->ReadFeatures(100, m), 7u);
  EXPECT_EQ(m.Cols(), 7u);
  EXPECT_TRUE(p->IsOutputEmpty());
  EXPECT_EQ(p->ReadFeatures(5, m), 0u);
  EXPECT_EQ(m.Cols(), 0u);
}

// Whenever nothing is copied (nothing ready yet, nothing asked for, all
// read, after a reset) the matrix is left as feature-dimension rows and no
// column, whatever shape it had: the callers size their blocks from it.
TEST(FrontendPipelineTest, NothingCopiedLeavesFeatureDimRowsAndNoColumn) {
  auto p = fe_test::MakePipeline("--output-type=FE_MFCC\n");
  ASSERT_EQ(p->FeatureDim(), 13u);
  std::vector<int16_t> audio(200 + 80 * 9, 300);
  struct Case {
    const char* name;
    // Brings the pipeline to the state under test. An ASSERT inside one of these functions leaves
    // just that function, and the checks in the loop still run.
    std::function<void(FrontendPipeline*)> before;
    uint64_t ask;
  };
  const Case cases[] = {
      {"NothingPushed", [](FrontendPipeline*) {}, 5},
      {"ZeroAsked",
       [&audio](FrontendPipeline* q) {
         ASSERT_TRUE(q->PushAudio(audio.data(), static_cast<int32_t>(audio.size() * 2), 1));
       },
       0},
      {"AllRead",
       [&audio](FrontendPipeline* q) {
         ASSERT_TRUE(q->PushAudio(audio.data(), static_cast<int32_t>(audio.size() * 2), 1));
         EXPECT_EQ(q->SkipFeatures(100), 10u);
       },
       5},
      {"AfterReset",
       [&audio](FrontendPipeline* q) {
         ASSERT_TRUE(q->PushAudio(audio.data(), static_cast<int32_t>(audio.size() * 2), 1));
         q->Reset();
       },
       5},
  };
  for (const Case& c : cases) {
    for (bool peek : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (peek ? " peek" : " read"));
      // One pipeline serves all the runs, so each one has to start from an empty queue.
      p->Reset();
      c.before(p.get());
      const uint64_t ready = p->NumFramesReady();
      // Starts with a shape that is wrong in both directions, so a call that returned 0 without
      // touching the matrix would be noticed.
      xnnFloatRuntimeMatrix m(3, 2);
      EXPECT_EQ(peek ? p->PeekFeatures(c.ask, m) : p->ReadFeatures(c.ask, m), 0u);
      EXPECT_EQ(m.Rows(), 13u);
      EXPECT_EQ(m.Cols(), 0u);
      // Ten frames are ready in the ZeroAsked case, and asking for none must not use them up, in a
      // read as little as in a peek.
      EXPECT_EQ(p->NumFramesReady(), ready);
    }
  }
}

// A seeded generator for the delta-pitch noise, the same in every run.
int32_t NextNoise(uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  // The unsigned product wraps modulo 2^32, and the mask drops the top bit, so the result is never
  // negative. A state of 1 gives 1103515245 + 12345 = 1103527590.
  return static_cast<int32_t>(*state & 0x7FFFFFFFu);
}

// Makes runs with pitch repeatable by giving each pitch component its own generator, seeded with
// 1. A chain without pitch is just reset.
void FixPitchNoise(FrontendPipeline* p) {
  for (size_t i = 0; i < p->NumComponents(); ++i) {
    if (auto* pitch = dynamic_cast<Waveform2Pitch*>(p->Component(i))) {
      // The state is shared and lives on the heap, because a std::function may be copied: the
      // copies then go on with one sequence instead of each repeating it.
      auto state = std::make_shared<uint32_t>(1);
      pitch->SetNoiseSource([state] { return NextNoise(state.get()); });
    }
  }
  // The reset comes after the new source is in place, so the utterance starts with it.
  p->Reset();
}

// Compares the values exactly and not within a tolerance. That needs the noise to depend on the
// position in the utterance alone, and not on how many calls brought the samples.
TEST(FrontendPipelineTest, ChunkingDoesNotChangeTheFeatures) {
  const char* types[] = {
      "",
      "--output-type=FE_LOGFB_D_A+N+P\n",
      "--output-type=FE_MFCC0_Delta2+Dec3\n",
      "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC_PITCH_Delta1+P+Dec2\n",
  };
  for (const char* t : types) {
    // The recording has to match the sample rate of the chain, which is read off the option text.
    const bool wide = std::string(t).find("16K") != std::string::npos;
    const std::vector<int16_t> speech =
        fe_test::ReadSpeech(wide ? "speech16k.s16" : "speech8k.s16");
    auto whole = fe_test::MakePipeline(t);
    FixPitchNoise(whole.get());
    const Matrix reference = fe_test::RunPipeline(whole.get(), speech, 0);
    ASSERT_GT(reference.rows, 30) << t;
    // 37 divides neither the 80 nor the 160 samples of a shift, so the borders between pushes
    // wander through the frames.
    for (size_t chunk : {size_t{1}, size_t{37}, size_t{1000}}) {
      auto p = fe_test::MakePipeline(t);
      FixPitchNoise(p.get());
      const Matrix m = fe_test::RunPipeline(p.get(), speech, chunk);
      EXPECT_EQ(m.rows, reference.rows) << t << " chunk " << chunk;
      EXPECT_EQ(m.values, reference.values) << t << " chunk " << chunk;
    }
  }
}

// Start of a Kaldi binary archive entry: the key and a space, a zero byte and 'B' for binary, the
// token "FM " for a float matrix, then rows and columns, each after a byte with its size of 4.
// That makes 21 bytes, with the integers in the byte order of the host.
std::string ArkHeader(int32_t rows, int32_t cols) {
  std::string s = "utt_1 ";
  // Added as a single character, because a string literal appended as a C string would end at the
  // zero.
  s += '\0';
  s += "BFM ";
  s += '\4';
  s.append(reinterpret_cast<const char*>(&rows), 4);
  s += '\4';
  s.append(reinterpret_cast<const char*>(&cols), 4);
  return s;
}

TEST(FrontendPipelineTest, KaldiFeatureArchives) {
  redezur::testing::TempDir dir;
  std::string good = ArkHeader(3, 4);
  for (int i = 0; i < 12; ++i) {
    const float v = static_cast<float>(i);
    good.append(reinterpret_cast<const char*>(&v), 4);
  }
  // The good entry is 21 bytes of header and 48 of data; the short one loses 5 of these. The huge
  // header claims 2147483647 rows over the same 48 bytes, and its size in bytes no longer fits 32
  // bits. The vector text needs its explicit length of 11 because of the zero byte inside.
  const struct {
    const char* name;
    std::string bytes;
    const char* output_type;
    uint64_t frames;
    const char* message;
  } cases[] = {
      {"good", good, "FE_RAW4", 3, nullptr},
      {"text", "utt_1  [ 1 2 3 4 ]\n", "FE_RAW4", 0, "only support kaldi binary format"},
      {"wrong_width", good, "FE_RAW5", 0, "error loading feature, try to check feature dimension"},
      {"vector", std::string("utt_1 \0BFV ", 11), "FE_RAW4", 0, ": Expected token FM, got FV"},
      {"short", good.substr(0, good.size() - 5), "FE_RAW4", 0, "does not fit"},
      {"huge", ArkHeader(0x7FFFFFFF, 4) + good.substr(good.size() - 48), "FE_RAW4", 0,
       "does not fit"},
      {"negative", ArkHeader(-3, 4), "FE_RAW4", 0, "does not fit"},
  };
  for (const auto& c : cases) {
    redezur::testing::WriteFile(dir.File(c.name), c.bytes);
    redezur::testing::LogCapture log;
    auto p = fe_test::MakePipeline(std::string("--input-type=FE_RAW\n--output-type=") +
                                   c.output_type + "\n");
    p->LoadKaldiFeatureArk(dir.File(c.name));
    // A refused archive must leave no frames behind, not even the part that could be read.
    EXPECT_EQ(p->NumFramesReady(), c.frames) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.Contains(c.message)) << c.name << "\n" << log.Text();
    }
  }
  auto p = fe_test::MakePipeline(
      "--input-type=FE_RAW\n--output-type=FE_RAW4+P\n"
      "--ContextExpansion::minus=1\n--ContextExpansion::plus=1\n");
  p->LoadKaldiFeatureArk(dir.File("good"));
  xnnFloatRuntimeMatrix m;
  // All three frames can be read right after the load, without a call to InputFinished.
  ASSERT_EQ(p->ReadFeatures(10, m), 3u);
  // Frame 1 with frames 0 and 2 around it.
  for (uint64_t r = 0; r < 12; ++r) EXPECT_EQ(m.At(r, 1), static_cast<float>(r));
  redezur::testing::LogCapture log;
  p->LoadKaldiFeatureArk(dir.File("absent"));
  EXPECT_TRUE(log.Contains("error opening"));
}

}  // namespace
}  // namespace deradudo

namespace deradudo {
namespace {

// A model pack with the given entries (layout of the pack reader; the
// digests are not read when entries are opened).
std::string MakePack(const std::vector<std::pair<std::string, std::string>>& entries) {
  // A record is 256 bytes of name, 32 of digest, 8 of offset and 8 of size, 304 in all. The file
  // is header, table and contents in that order.
  const size_t header = 888, record = 304;
  const size_t table_end = header + entries.size() * record;
  std::string head(header, '\0'), table, blob;
  for (const auto& e : entries) {
    std::string r(record, '\0');
    // Replaces as many bytes as it inserts, so the record keeps its length and the name stays
    // padded with zeros. A name must be shorter than 256 bytes or it would run into the digest.
    r.replace(0, e.first.size(), e.first);
    r.replace(256, 32, std::string(32, '0'));
    // Offsets count from the start of the file, not of the contents. With two entries the table
    // ends at 888 + 2 * 304 = 1496, where the first one begins; its 109 bytes in the test below
    // put the second at 1605.
    const uint64_t offset = table_end + blob.size(), size = e.second.size();
    r.replace(288, 8, reinterpret_cast<const char*>(&offset), 8);
    r.replace(296, 8, reinterpret_cast<const char*>(&size), 8);
    table += r;
    blob += e.second;
  }
  const uint32_t table_size = static_cast<uint32_t>(entries.size() * record);
  const int64_t length = static_cast<int64_t>(table_end + blob.size());
  const uint32_t count = static_cast<uint32_t>(entries.size());
  head.replace(292, 4, reinterpret_cast<const char*>(&table_size), 4);
  head.replace(552, 8, reinterpret_cast<const char*>(&length), 8);
  head.replace(560, 4, reinterpret_cast<const char*>(&count), 4);
  // 27 characters and a closing zero; the explicit length of 28 keeps that zero.
  head.replace(596, 28, std::string("File Packer Identifier v1.0\0", 28));
  return head + table + blob;
}

TEST(FrontendPipelineTest, OptionsFromAPackEntry) {
  redezur::testing::TempDir dir;
  redezur::testing::WriteFile(
      dir.File("fe.pack"), MakePack({{"fe.cfg",
                                      "--input-type=FE_16K_16BIT_PCM\n--output-type=FE_MFCC+P\n"
                                      "--ContextExpansion::minus=2\n--ContextExpansion::plus=1\n"},
                                     {"bad.cfg", "input-type FE_RAW\n"}}));
  FrontendPipeline p;
  ASSERT_EQ(p.InitFromPack("fe.cfg", dir.File("fe.pack")), 0);
  EXPECT_EQ(p.SampleRate(), 16000);
  // Two frames before, the frame itself and one after make 4 times 13 values.
  EXPECT_EQ(p.FeatureDim(), 13u * 4);  // the component options of the entry took effect
  redezur::testing::LogCapture log;
  FrontendPipeline bad;
  EXPECT_EQ(bad.InitFromPack("bad.cfg", dir.File("fe.pack")), 8);
  EXPECT_TRUE(log.Contains("read config file failed"));
  FrontendPipeline absent;
  // An entry that is not in the pack is an error, unlike a missing options file, which gives the
  // defaults. The status is that of an unreadable entry, so the log text tells the two apart.
  EXPECT_EQ(absent.InitFromPack("none.cfg", dir.File("fe.pack")), 8);
  EXPECT_TRUE(log.Contains("get config stream from pack file failed"));
}

}  // namespace
}  // namespace deradudo
