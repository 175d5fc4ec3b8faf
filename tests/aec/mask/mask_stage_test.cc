/*
 * Drives the mask stage and its feature front end on small generated networks whose mask is known
 * in advance. A network is written to a temporary file, loaded, and given to a stage, which then
 * takes int16 blocks of 10 ms in call after call; the order matters because output depends on
 * earlier blocks. With a mask of ones the output must be the delayed input, so errors in latency
 * or overlap show without a stored reference. The front end is also tested alone, against values a
 * Python script computes and against its own repeated runs.
 */
#include "aec/mask/mask_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aec/mask/mask_fbank.h"
#include "aec/nn/nn_model.h"
#include "aec/nn/nn_model_bytes.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace aec {
namespace {

using testing::ModelBytes;
using testing::NetSection;

// Release goes through the C function, so a test that leaves early on a failed ASSERT still frees
// its model. The tests declare a model before the stages created from it: locals are destroyed in
// reverse order, so the stages go first.
struct ModelDeleter {
  void operator()(nn_model* m) const { nn_model_free(m); }
};
using ModelPtr = std::unique_ptr<nn_model, ModelDeleter>;
// An empty unique_ptr skips its deleter, so mask_stage_free gets no null from here. The status it
// returns is dropped.
struct StageDeleter {
  void operator()(mask_stage* s) const { mask_stage_free(s); }
};
using StagePtr = std::unique_ptr<mask_stage, StageDeleter>;

// Writes the section to a file of its own (m1, m2, ...) and loads it by path. The directory is
// static and outlives the call; the counter keeps a test with several models from overwriting one
// file with the next.
ModelPtr Load(const NetSection& s) {
  static testing::TempDir dir;
  static int n = 0;
  ModelBytes b;
  b.Header("mask", 16, 0, 1);
  s.AppendTo(&b, true);
  const std::string path = dir.File("m" + std::to_string(++n));
  testing::WriteFile(path, b.str());
  return ModelPtr(nn_model_load(path.c_str()));
}

// A float sigmoid layer with zero weights: every mask value is
// sigmoid(bias), 1.0 for a bias of 30 and 0.0 for -30. An optional FSMN
// layer in front (zero taps) adds one frame of look-ahead.
ModelPtr MaskModel(int input_dim, int mask_dim, bool look_ahead, float first_half = 30.0f,
                   float second_half = 30.0f) {
  NetSection s;
  s.input_dim = input_dim;
  if (look_ahead) {
    s.types.push_back(12);
    s.dims.push_back(input_dim);
    s.fsmn = {1, 1, 1, 1};
    s.shifts = {14, 14};
    s.coefs.assign(static_cast<size_t>(input_dim) * 2, 0);
  }
  // The dims hold one entry more than there are layers: input, mask for the plain model and input,
  // input, mask with look-ahead. The layer count is taken from the types, so it follows either
  // shape.
  s.types.push_back(10);
  s.dims.push_back(input_dim);
  s.dims.push_back(mask_dim);
  s.layer_count = static_cast<int32_t>(s.types.size());
  // Zero weights cancel the features, so the mask does not depend on the signal and the biases
  // alone decide it.
  s.weights.assign(static_cast<size_t>(mask_dim) * input_dim * 4, 0);
  for (int j = 0; j < mask_dim; ++j) {
    // The first part takes the extra units: 641 outputs give 321 units of first_half (0 to 320)
    // and 320 of second_half.
    s.biases.push_back(testing::FloatBits(j < mask_dim / 2 + 1 ? first_half : second_half));
  }
  return Load(s);
}

// The generator starts from a fixed seed, so repeated calls return the same samples. The
// amplitudes add up to at most 6000 + 2000 + 500 = 8500, which leaves the int16 range far away and
// keeps clipping out of the comparisons.
std::vector<int16_t> TestSignal(int samples) {
  std::vector<int16_t> x(static_cast<size_t>(samples));
  uint32_t r = 5;
  for (int i = 0; i < samples; ++i) {
    r = r * 1664525u + 1013904223u;
    const double noise = static_cast<double>(static_cast<int32_t>(r >> 16) - 32768) / 32768.0;
    x[i] =
        static_cast<int16_t>(6000 * std::sin(0.05 * i) + 2000 * std::sin(0.71 * i) + 500 * noise);
  }
  return x;
}

TEST(MaskStageTest, UnitMaskReturnsInputDelayedByTheStageLatency) {
  struct Case {
    int rate;
    int bands;
    bool look_ahead;
    int shift_ms;
    int delta_order;
    int delta_window;
    int latency;  // samples: three blocks, plus a hop per look-ahead or held-back frame
  };
  // The last case adds up every source of delay: three blocks of 160 are 480, one hop of 320 is
  // for look-ahead, and order 2 with window 5 holds back 2 * (5 - 1) / 2 = 4 more hops, so 480 + 5
  // * 320 = 2080.
  for (const Case& c :
       {Case{16000, 80, false, 20, 0, 0, 480}, Case{16000, 80, true, 20, 0, 0, 800},
        Case{48000, 120, false, 20, 0, 0, 1440}, Case{16000, 80, false, 10, 0, 0, 480},
        Case{16000, 80, false, 20, 1, 3, 800}, Case{16000, 80, true, 20, 2, 5, 2080}}) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.look_ahead);
    SCOPED_TRACE(c.shift_ms);
    SCOPED_TRACE(c.delta_order);
    const int block = c.rate / 100;
    const int hop = c.rate * c.shift_ms / 1000;
    const int frame = 4 * block;
    // The input width must hold the bins once for the features and once per delta order. The mask
    // needs one value per bin of a 40 ms frame: 640 samples at 16 kHz give 321 bins, 1920 at 48
    // kHz give 961.
    ModelPtr model = MaskModel(c.bands * (c.delta_order + 1), c.rate * 2 / 100 + 1, c.look_ahead);
    ASSERT_NE(nullptr, model);
    StagePtr stage(mask_stage_create(model.get(), c.rate));
    ASSERT_NE(nullptr, stage);
    // A 10-ms shift makes the hop one block: each hop runs straight from the
    // input to the output, with four frames overlapping. Deltas hold the
    // features back: the signal must wait for them.
    const mask_fbank_config config{
        20, 40, c.shift_ms, 0, 0.97f, c.bands, c.delta_order, c.delta_window, 1.1921e-07f};
    ASSERT_EQ(0, mask_stage_configure(stage.get(), &config));
    // Sixty blocks run well past the longest start-up: at 16 kHz they are 9600 samples, against a
    // latency of 2080 plus 320 of incomplete overlap.
    const int calls = 60;
    std::vector<int16_t> x = TestSignal(calls * block);
    std::vector<int16_t> y(x.size());
    for (int k = 0; k < calls; ++k) {
      ASSERT_EQ(0, mask_stage_process(stage.get(), &x[k * block], &y[k * block]));
    }
    // Nothing before the first mask; the first hops lack the overlap of
    // earlier frames; from there on the input comes back.
    for (int i = 0; i < c.latency; ++i) ASSERT_EQ(0, y[i]) << i;
    int worst = 0;
    // Full overlap is reached one frame less one hop after the first output. In the first case
    // that is sample 480 + 640 - 320 = 800; with the 10 ms shift it is 480 + 640 - 160 = 960.
    for (size_t i = c.latency + frame - hop; i < y.size(); ++i) {
      worst = std::max(worst, std::abs(y[i] - x[i - c.latency]));
    }
    // One step of int16 is allowed for rounding on the way through the float transforms.
    EXPECT_LE(worst, 1);
  }
}

TEST(MaskStageTest, InPlaceProcessingGivesTheSameOutput) {
  ModelPtr model = MaskModel(80, 321, false);
  // Two stages share the model but not their signal history, so neither run can disturb the other.
  StagePtr a(mask_stage_create(model.get(), 16000)), b(mask_stage_create(model.get(), 16000));
  // in_place is a copy of x, so overwriting it leaves the input of the first stage intact. Twenty
  // blocks are 3200 samples, well past the latency of 480, so the comparison covers real signal
  // and not just leading zeros.
  std::vector<int16_t> x = TestSignal(20 * 160), in_place = x, y(x.size());
  for (int k = 0; k < 20; ++k) {
    mask_stage_process(a.get(), &x[k * 160], &y[k * 160]);
    mask_stage_process(b.get(), &in_place[k * 160], &in_place[k * 160]);
  }
  EXPECT_EQ(y, in_place);
}

TEST(MaskStageTest, RatioMaskSilencesTheTopBins) {
  // Mask halves (1, 0): the direct path passes everything, the ratio path
  // passes everything but the eight bins below Nyquist and Nyquist itself.
  ModelPtr model = MaskModel(80, 641, false, 30.0f, -30.0f);
  StagePtr stage(mask_stage_create(model.get(), 16000));
  ASSERT_NE(nullptr, stage);
  // The powers are set before the first block, so the whole run uses them.
  ASSERT_EQ(0, mask_stage_set_powers(stage.get(), 0.0f, 1.0f));
  const int calls = 40;
  std::vector<int16_t> tone(calls * 160);
  for (size_t i = 0; i < tone.size(); ++i) {
    // Bins lie 16000 / 640 = 25 Hz apart, so 7950 Hz falls exactly on bin 318, inside the silenced
    // range of 312 to 320.
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 7950.0 * i / 16000.0));
  }
  double direct = 0, ratio = 0;
  std::vector<int16_t> y0(160), y1(160);
  for (int k = 0; k < calls; ++k) {
    ASSERT_EQ(0, mask_stage_process2(stage.get(), &tone[k * 160], y0.data(), y1.data()));
    // Ten blocks are 1600 samples, past the latency and the incomplete overlap. The 30 blocks left
    // give the divisor 30 * 160 below.
    if (k < 10) continue;
    for (int i = 0; i < 160; ++i) {
      direct += double(y0[i]) * y0[i];
      ratio += double(y1[i]) * y1[i];
    }
  }
  EXPECT_GT(direct / (30 * 160), 1e6);  // the 8000-amplitude tone, near 3.2e7
  // A mean square under 100 is an RMS below 10, while the tone itself has about 5657.
  EXPECT_LT(ratio / (30 * 160), 1e2);
}

TEST(MaskStageTest, CreationAndSettings) {
  // At 16 kHz the stage starts with 80 bins per channel, so 160 inputs are read as two channels.
  ModelPtr two_channels = MaskModel(160, 321, false);
  StagePtr stage(mask_stage_create(two_channels.get(), 16000));
  ASSERT_NE(nullptr, stage);
  mask_stage_info info{};
  ASSERT_EQ(0, mask_stage_get_info(stage.get(), &info));
  EXPECT_STREQ("dfsmn_8_16_48k", info.model_name);
  EXPECT_EQ(2, info.channels);
  // The byte counts are for one channel of int16 although the model has two: 160 samples make 320
  // bytes and a 20 ms hop of 320 samples makes 640.
  EXPECT_EQ(320, info.frame_bytes);
  EXPECT_EQ(640, info.hop_bytes);
  EXPECT_EQ(4 * 321, info.mask_bytes);
  EXPECT_EQ(80, info.fbank.num_bins);
  EXPECT_EQ(40, info.fbank.frame_ms);

  struct Powers {
    float p0, p1;
    int expect;
  };
  // The limit 2.0 is still accepted. Either value out of range fails the call with -2, which keeps
  // it apart from the -1 for a null stage.
  for (const Powers& p : {Powers{2.0f, 0.0f, 0}, Powers{2.5f, 1.0f, -2}, Powers{1.0f, -0.1f, -2}}) {
    EXPECT_EQ(p.expect, mask_stage_set_powers(stage.get(), p.p0, p.p1)) << p.p0 << " " << p.p1;
  }
  // The value of the first call survives both refused ones. The last of them carried 1.0 for this
  // slot, so a refusal must store neither value.
  EXPECT_EQ(2.0f, stage->powers[0]);
  EXPECT_EQ(-1, mask_stage_set_powers(nullptr, 1.0f, 1.0f));
  EXPECT_EQ(-1, mask_stage_process(nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, mask_stage_free(nullptr));

  ModelPtr odd = MaskModel(120, 321, false);
  ModelPtr short_mask = MaskModel(80, 100, false);
  ModelPtr one = MaskModel(80, 321, false);
  EXPECT_EQ(nullptr, mask_stage_create(odd.get(), 16000));         // 120 is not a multiple of 80
  EXPECT_EQ(nullptr, mask_stage_create(short_mask.get(), 16000));  // mask misses bins
  EXPECT_EQ(nullptr, mask_stage_create(one.get(), 8000));          // no signal path
  EXPECT_EQ(nullptr, mask_stage_create(one.get(), 44100));
  EXPECT_EQ(nullptr, mask_stage_create(nullptr, 16000));

  // A frame the signal path has no transform for is refused; the stage stays.
  StagePtr s(mask_stage_create(one.get(), 16000));
  // The second field is the frame length; 20 ms here replaces the 40 ms used elsewhere.
  mask_fbank_config c{20, 20, 10, 0, 0.97f, 80, 0, 0, 1.1921e-07f};
  EXPECT_EQ(-1, mask_stage_configure(s.get(), &c));
  // The output starts as 7, so the zeros expected below prove that the call wrote them. One block
  // is still within the latency of 480 samples.
  std::vector<int16_t> x = TestSignal(160), y(160, 7);
  EXPECT_EQ(0, mask_stage_process(s.get(), x.data(), y.data()));
  EXPECT_EQ(std::vector<int16_t>(160, 0), y);
  // Order 2 needs 80 * 3 = 240 inputs. The next configuration differs in its delta fields alone
  // and is accepted.
  c = mask_fbank_config{20, 40, 20, 1, 0.97f, 80, 2, 5, 1.1921e-07f};
  EXPECT_EQ(-1, mask_stage_configure(s.get(), &c));  // 80 inputs hold no deltas of 80 bins
  c = mask_fbank_config{20, 40, 20, 1, 0.97f, 80, 0, 0, 1.1921e-07f};
  EXPECT_EQ(0, mask_stage_configure(s.get(), &c));

  // With deltas the record still tells order 0 and leaves the window as
  // the caller had it.
  ModelPtr with_deltas = MaskModel(240, 321, false);
  // Once order 2 is configured, 240 inputs are 80 bins times three orders, which leaves one
  // channel.
  StagePtr d(mask_stage_create(with_deltas.get(), 16000));
  ASSERT_NE(nullptr, d);
  c = mask_fbank_config{20, 40, 20, 0, 0.97f, 80, 2, 5, 1.1921e-07f};
  ASSERT_EQ(0, mask_stage_configure(d.get(), &c));
  mask_stage_info with{};
  // A marker value: finding 77 afterwards shows that the call did not write this field.
  with.fbank.delta_window = 77;
  ASSERT_EQ(0, mask_stage_get_info(d.get(), &with));
  EXPECT_EQ(1, with.channels);
  EXPECT_EQ(0, with.fbank.delta_order);
  EXPECT_EQ(77, with.fbank.delta_window);
}

class FbankTest : public ::testing::Test {
 protected:
  // Runs hops of 320 samples through f and joins the rows it gives out. The caller must supply at
  // least hops * 320 samples and an f that makes 80 values per row. The scratch lives only as long
  // as this call, so it is bound anew each time.
  std::vector<float> Features(mask_fbank* f, const std::vector<int16_t>& x, int hops) {
    std::vector<float> scratch(2 * 2048), out(80), all;
    mask_fbank_bind_scratch(f, scratch.data());
    for (int h = 0; h < hops; ++h) {
      // A hop that yields no row returns 0 and adds nothing, so the result can be shorter than
      // hops * 80.
      if (mask_fbank_process(f, &x[h * 320], out.data()) > 0)
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  }
};

TEST_F(FbankTest, FeaturesMatchNumpy) {
  testing::TempDir dir;
  const std::string script =
      std::string(REDEZUR_SOURCE_DIR) + "/tests/aec/mask/mask_fixture_gen.py";
  // The script writes the input and the expected output into the temporary directory, so it must
  // succeed before any file is read.
  ASSERT_EQ(0, testing::RunCommand({"/usr/bin/python3", script, dir.path()}));
  const std::string in = testing::ReadFile(dir.File("fbank_in.bin"));
  const std::string want_bytes = testing::ReadFile(dir.File("fbank_out.bin"));
  std::vector<int16_t> x(in.size() / 2);
  std::memcpy(x.data(), in.data(), in.size());
  std::vector<double> want(want_bytes.size() / 8);
  std::memcpy(want.data(), want_bytes.data(), want_bytes.size());
  mask_fbank* f = mask_fbank_create(16000, 80);
  ASSERT_NE(nullptr, f);
  std::vector<float> got = Features(f, x, 3);
  ASSERT_EQ(want.size(), got.size());
  // The reference is in double and the features are float, hence a tolerance and no exact
  // comparison.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(want[i], got[i], 2e-3) << i;
  mask_fbank_free(f);
}

// Deltas against the regression of the reference script, one and two
// channels, one and two orders: the frames the stream gives out, in order,
// each channel's bins followed by its deltas.
TEST_F(FbankTest, DeltasMatchTheRegressionReference) {
  testing::TempDir dir;
  const std::string script =
      std::string(REDEZUR_SOURCE_DIR) + "/tests/aec/mask/mask_fixture_gen.py";
  ASSERT_EQ(0, testing::RunCommand({"/usr/bin/python3", script, dir.path()}));
  const std::string in = testing::ReadFile(dir.File("delta_in.bin"));
  const int hops = 16, shift = 320;
  // The file holds two channels one after the other, each 16 hops of 320 samples at two bytes:
  // 20480 bytes.
  ASSERT_EQ(in.size(), static_cast<size_t>(2 * hops * shift * 2));
  std::vector<int16_t> x(in.size() / 2);
  std::memcpy(x.data(), in.data(), in.size());
  struct Case {
    int order, window, channels;
  };
  for (const Case& c : {Case{2, 5, 1}, Case{1, 7, 2}}) {
    const std::string name = "delta_" + std::to_string(c.order) + "_" + std::to_string(c.window) +
                             "_" + std::to_string(c.channels);
    SCOPED_TRACE(name);
    const std::string want_bytes = testing::ReadFile(dir.File(name + ".bin"));
    std::vector<double> want(want_bytes.size() / 8);
    std::memcpy(want.data(), want_bytes.data(), want_bytes.size());
    const int dim = 80 * (c.order + 1) * c.channels;
    mask_fbank* f = mask_fbank_create(16000, dim);
    ASSERT_NE(nullptr, f);
    const mask_fbank_config config{20, 40, 20, 0, 0.97f, 80, c.order, c.window, 1.1921e-07f};
    ASSERT_EQ(0, mask_fbank_configure(f, &config));
    // Each order waits for half a window of later frames: order 2 with window 5 gives 4, order 1
    // with window 7 gives 3.
    EXPECT_EQ(c.order * ((c.window - 1) / 2), mask_fbank_delay(f));
    EXPECT_EQ(4 * dim, mask_fbank_output_bytes(f));
    mask_fbank_config back{};
    ASSERT_EQ(0, mask_fbank_get_config(f, &back));
    EXPECT_EQ(c.order, back.delta_order);
    EXPECT_EQ(c.window, back.delta_window);
    std::vector<float> scratch(2 * 2048), out(static_cast<size_t>(dim)), got;
    std::vector<int16_t> hop(static_cast<size_t>(c.channels * shift));
    mask_fbank_bind_scratch(f, scratch.data());
    for (int h = 0; h < hops; ++h) {
      for (int ch = 0; ch < c.channels; ++ch) {
        // The hop buffer also keeps the channels one after the other. For channel 1 and hop 2 the
        // source starts at (16 + 2) * 320 = 5760.
        std::memcpy(&hop[ch * shift], &x[(ch * hops + h) * shift], shift * 2);
      }
      const int made = mask_fbank_process(f, hop.data(), out.data());
      // The call returns 0 while the deltas still wait for later frames, and the channel count
      // once a frame comes out.
      ASSERT_TRUE(made == 0 || made == c.channels) << made;
      if (made > 0) got.insert(got.end(), out.begin(), out.end());
    }
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(want[i], got[i], 2e-3) << "frame " << i / dim << " value " << i % dim;
    }
    mask_fbank_free(f);
  }
}

// Deltas need a frame on either side, and the network's input must hold
// every channel's bins with all their orders.
TEST_F(FbankTest, DeltaConfigurations) {
  struct Case {
    int input_dim, order, window;
    int result;
    int out_values;  // per call, when configured
  };
  // Half the window, (window - 1) / 2, must be at least 1: window 4 passes like 3, while 2 and 1
  // give 0 and fail. Order 0 ignores the window, and window 0 turns the deltas off, so order 2
  // still fits 160 inputs.
  for (const Case& c : {Case{160, 1, 3, 0, 160}, Case{160, 1, 4, 0, 160}, Case{160, 1, 2, -1, 0},
                        Case{160, 1, 1, -1, 0}, Case{80, 0, 5, 0, 80}, Case{160, 2, 0, 0, 160},
                        Case{480, 2, 5, 0, 480}, Case{160, 2, 5, -1, 0}, Case{80, 1, 3, -1, 0}}) {
    SCOPED_TRACE("dim " + std::to_string(c.input_dim) + " order " + std::to_string(c.order) +
                 " window " + std::to_string(c.window));
    mask_fbank* f = mask_fbank_create(16000, c.input_dim);
    ASSERT_NE(nullptr, f);
    const mask_fbank_config config{20, 40, 20, 0, 0.97f, 80, c.order, c.window, 1.1921e-07f};
    EXPECT_EQ(c.result, mask_fbank_configure(f, &config));
    if (c.result == 0) {
      EXPECT_EQ(4 * c.out_values, mask_fbank_output_bytes(f));
    }
    mask_fbank_free(f);
  }
}

TEST_F(FbankTest, DitherIsSeededAtEveryConfiguration) {
  std::vector<int16_t> x = TestSignal(4 * 320);
  mask_fbank_config dither{20, 40, 20, 1, 0.97f, 80, 0, 0, 1.1921e-07f};
  mask_fbank *a = mask_fbank_create(16000, 80), *b = mask_fbank_create(16000, 80);
  ASSERT_EQ(0, mask_fbank_configure(a, &dither));
  ASSERT_EQ(0, mask_fbank_configure(b, &dither));
  std::vector<float> fa = Features(a, x, 4), fb = Features(b, x, 4);
  EXPECT_EQ(fa, fb);
  // Configuring again must restart both the noise and the signal history, or the second pass over
  // x would differ from the first.
  ASSERT_EQ(0, mask_fbank_configure(a, &dither));
  EXPECT_EQ(fa, Features(a, x, 4));
  mask_fbank_config plain = dither;
  plain.dither = 0;
  ASSERT_EQ(0, mask_fbank_configure(b, &plain));
  // Shows that dither changes the features at all; without this the equalities above would hold
  // even if it did nothing.
  EXPECT_NE(fa, Features(b, x, 4));
  mask_fbank_free(a);
  mask_fbank_free(b);
}

}  // namespace
}  // namespace aec
}  // namespace redezur
