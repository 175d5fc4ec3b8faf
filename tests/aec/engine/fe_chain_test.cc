/*
 * Checks the echo-cancelling chain on synthetic signals, mostly with whole stages switched off so
 * that the expected output can be derived from the microphone sample by sample. Bare makes a
 * configuration, vc_fe_kws_init turns it into an engine owned by an EnginePtr, and Process pushes
 * blocks through it and gathers the output and the tap. An engine keeps its fades, counters and
 * delay lines between calls, so an assertion about one block depends on the blocks fed before it.
 * The monitor and the reader of model tails are also tested directly, without an engine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "aec/api/fe_api.h"
#include "aec/engine/fe_engine.h"
#include "aec/engine/fe_model_betas.h"
#include "aec/engine/fe_monitor.h"
#include "testing/aec/chain_models.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace {

// Samples in a block. The engine takes and reports lengths in bytes, hence the 2 * kBlock in
// Process.
constexpr int kBlock = 160;

// unique_ptr does not call its deleter on a null pointer, so the result of a failed init can be
// wrapped in an EnginePtr too.
struct EngineDeleter {
  void operator()(fe_engine* e) const { fe_engine_free(e); }
};
using EnginePtr = std::unique_ptr<fe_engine, EngineDeleter>;

// Switches off two stages of the default configuration; a test turns back on what it needs. The
// config stores the pointer itself, so the string must live at least until the engine is built.
fe_config Bare(const char* asr_src = "aec") {
  fe_config c;
  fe_config_default(&c);
  c.alg_TDE_enable = 0;
  c.alg_AEC_enable = 0;
  c.asr_src = asr_src;
  return c;
}

// Deterministic test signals: a tone on the microphone, noise loud enough
// to count as playing on the reference.
std::vector<int16_t> Tone(int blocks, double amplitude = 5000) {
  std::vector<int16_t> x(static_cast<size_t>(blocks) * kBlock);
  // 0.07 rad per sample is a period of about 90 samples, so each block holds nearly two periods
  // and BlockGain does not divide by zero energy.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(amplitude * std::sin(0.07 * i));
  return x;
}
std::vector<int16_t> Noise(int blocks, int amplitude = 3000) {
  std::vector<int16_t> x(static_cast<size_t>(blocks) * kBlock);
  uint32_t r = 11;
  for (auto& v : x) {
    // Unsigned arithmetic wraps, so the sequence is the same on each run. The first step gives r
    // >> 16 = 15750; modulo 6001 that is 3748, and less 3000 the first sample is 748.
    r = r * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(r >> 16) % (2 * amplitude + 1) - amplitude);
  }
  return x;
}

struct Outputs {
  std::vector<int16_t> out, tap;
};

// A negative count means all blocks from first_block to the end of mic. first_block shifts the
// input only: the returned vectors start at 0, so after a call with first_block 660 output block 0
// belongs to input block 660.
Outputs Process(fe_engine* e, const std::vector<int16_t>& mic, const std::vector<int16_t>& ref,
                int first_block = 0, int blocks = -1) {
  if (blocks < 0) blocks = static_cast<int>(mic.size()) / kBlock - first_block;
  Outputs r;
  r.out.resize(static_cast<size_t>(blocks) * kBlock);
  r.tap.resize(r.out.size());
  for (int b = 0; b < blocks; ++b) {
    const size_t at = static_cast<size_t>(first_block + b) * kBlock;
    const size_t to = static_cast<size_t>(b) * kBlock;
    int n = 0;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(0, fe_engine_process(e, &mic[at], &ref[at], 2 * kBlock, &r.out[to], &r.tap[to], &n));
    EXPECT_EQ(2 * kBlock, n);
  }
  return r;
}

// Output over input of one block, by energy.
double BlockGain(const std::vector<int16_t>& out, const std::vector<int16_t>& in, int block,
                 int in_block = -1) {
  // Callers pass in_block when the output was collected from a later starting block and the two
  // indices differ.
  if (in_block < 0) in_block = block;
  double eo = 0, ei = 0;
  for (int i = 0; i < kBlock; ++i) {
    eo += std::pow(out[static_cast<size_t>(block) * kBlock + i], 2);
    ei += std::pow(in[static_cast<size_t>(in_block) * kBlock + i], 2);
  }
  return std::sqrt(eo / ei);
}

TEST(FeChainTest, BareChainFadesTheMicrophoneInThenPassesItUnchanged) {
  fe_config c = Bare();
  EnginePtr e(vc_fe_kws_init(&c));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0, e->latency);
  const std::vector<int16_t> mic = Tone(170), ref = Noise(170);
  Outputs r = Process(e.get(), mic, ref);
  EXPECT_NEAR(0.01, BlockGain(r.out, mic, 0), 0.002);
  // A straight line from 0.01 to 1 over 150 blocks gives 0.01 + 0.99 * 75 / 150 = 0.505 here and
  // 0.993 at block 149, both within tolerance.
  EXPECT_NEAR(0.50, BlockGain(r.out, mic, 75), 0.01);
  EXPECT_NEAR(0.99, BlockGain(r.out, mic, 149), 0.01);
  for (size_t i = 150 * kBlock; i < mic.size(); ++i) ASSERT_EQ(mic[i], r.out[i]) << i;
  int n = 0;
  // 100 bytes do not make up a 320-byte block, so the call must be refused.
  EXPECT_EQ(kFeApiInvalidValue,
            fe_engine_process(e.get(), mic.data(), ref.data(), 100, r.out.data(), nullptr, &n));
}

TEST(FeChainTest, TapCarriesTheSignalAfterTheNamedStage) {
  // Echo filter on and a detector that never hears near-end speech: the
  // output is silenced, so each tap shows where it was taken.
  testing::TempDir dir;
  const std::string model = dir.File("dtd.txt");
  testing::WriteDetectorModel(model, false);
  const std::vector<int16_t> mic = Tone(60), ref = Noise(60);
  fe_config bare = Bare();
  // With both stages off this engine applies just the fade-in, so its output is what the "tde" tap
  // must carry, sample for sample.
  EnginePtr faded(vc_fe_kws_init(&bare));
  const std::vector<int16_t> faded_mic = Process(faded.get(), mic, ref).out;
  struct Case {
    const char* src;
    bool silent;  // the tap is taken after the double-talk gain
    bool raw;     // the tap is the faded microphone itself
  };
  for (const Case& k :
       {Case{"tde", false, true}, Case{"aec", false, false}, Case{"aes_asr", false, false},
        Case{"aes", false, false}, Case{"nnmask", false, false}, Case{"dtdvad", true, false}}) {
    SCOPED_TRACE(k.src);
    fe_config c = Bare(k.src);
    c.alg_AEC_enable = 1;
    // The config holds a bare pointer, so the path stays in a named string that outlives the init
    // call.
    c.vad_model_file = model.c_str();
    EnginePtr e(vc_fe_kws_init(&c));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(320, e->latency);
    Outputs r = Process(e.get(), mic, ref);
    for (int16_t v : r.out) ASSERT_EQ(0, v);
    double tap_energy = 0;
    for (int16_t v : r.tap) tap_energy += double(v) * v;
    if (k.silent) {
      EXPECT_EQ(0.0, tap_energy);
    } else {
      // Over 9600 samples an energy of 1e6 is an RMS of about 10, far below the tone's but clearly
      // not silence.
      EXPECT_GT(tap_energy, 1e6);
    }
    if (k.raw) {
      EXPECT_EQ(faded_mic, r.tap);
    } else if (!k.silent) {
      EXPECT_NE(faded_mic, r.tap);
    }
  }
}

TEST(FeChainTest, TapOfAStageLeftOutCarriesTheSignalAtItsPlace) {
  // Echo filter only: every later stage is left out, so from "aec" on each
  // tap is the output itself (the monitor and the ramps leave it alone while
  // the reference plays).
  const std::vector<int16_t> mic = Tone(60), ref = Noise(60);
  for (const char* src : {"aec", "aes_asr", "aes", "nnmask", "dtdvad"}) {
    SCOPED_TRACE(src);
    fe_config c = Bare(src);
    c.alg_AEC_enable = 1;
    EnginePtr e(vc_fe_kws_init(&c));
    ASSERT_NE(nullptr, e);
    Outputs r = Process(e.get(), mic, ref);
    // Without this check two silent buffers would satisfy the comparison below.
    EXPECT_NE(std::vector<int16_t>(r.out.size(), 0), r.out);
    EXPECT_EQ(r.out, r.tap);
  }
}

TEST(FeChainTest, MonitorPassesTheDelayedMicrophoneWhileTheReferenceIsQuiet) {
  constexpr int kLatency = 800;  // echo filter and one mask stage
  fe_monitor* m = fe_monitor_create(kLatency, kBlock);
  ASSERT_NE(nullptr, m);
  const std::vector<int16_t> mic = Tone(300);
  const std::vector<float> loud(kBlock, 0.1f), quiet(kBlock, 0.0f);
  std::vector<float> mic_f(mic.size());
  // Dividing a 16-bit value by a power of two is exact in float, which lets the test demand the
  // very same integers back.
  for (size_t i = 0; i < mic.size(); ++i) mic_f[i] = mic[i] / 32768.0f;
  std::vector<int16_t> out(kBlock), tap(kBlock);
  int switched_at = -1, back_at = -1;
  for (int b = 0; b < 300; ++b) {
    const bool playing = b < 5 || b >= 250;
    ASSERT_EQ(0, fe_monitor_feed(m, &mic_f[static_cast<size_t>(b) * kBlock],
                                 playing ? loud.data() : quiet.data()));
    // 7 stands for the processed block; finding it or not afterwards tells whether the monitor
    // replaced the output.
    std::fill(out.begin(), out.end(), 7);
    const int k = fe_monitor_process(m, out.data(), tap.data());
    if (k == kMonitorSwitchedToPassThrough) switched_at = b;
    if (k == kMonitorSwitchedBack) back_at = b;
    // Leaves out both switching blocks, 105 and 250, since they hold a cross-fade; back_at is
    // already set when block 250 gets here. The first block compared is 106, whose delayed index
    // 106 * 160 - 800 = 16160 is well inside mic.
    if (switched_at >= 0 && b > switched_at && back_at < 0) {
      for (int i = 0; i < kBlock; ++i) {
        ASSERT_EQ(mic[static_cast<size_t>(b) * kBlock + i - kLatency], out[i]) << b;
        ASSERT_EQ(out[i], tap[i]);
      }
    }
  }
  EXPECT_EQ(5 + 100, switched_at);  // 100 quiet blocks count down, the 101st switches
  EXPECT_EQ(250, back_at);
  EXPECT_EQ(7, out[kBlock - 1]);  // back: the processed block stays after the cross-fade
  fe_monitor_free(m);

  // A fresh monitor with a silent reference switches at once, towards a
  // ring that holds zeros until the latency has been fed.
  m = fe_monitor_create(kLatency, kBlock);
  fe_monitor_feed(m, mic_f.data(), quiet.data());
  std::fill(out.begin(), out.end(), 1000);
  EXPECT_EQ(kMonitorSwitchedToPassThrough, fe_monitor_process(m, out.data(), nullptr));
  // The cross-fade starts from the processed value and has reached the ring's zeros by sample 128.
  // The block just fed lies 800 samples ahead of what is read.
  EXPECT_EQ(1000, out[0]);
  for (int i = 128; i < kBlock; ++i) EXPECT_EQ(0, out[i]);
  fe_monitor_free(m);
  EXPECT_EQ(nullptr, fe_monitor_create(-1, kBlock));
  EXPECT_EQ(kFeApiNullArgument, fe_monitor_process(nullptr, out.data(), nullptr));
}

TEST(FeChainTest, OutputRampsAfterTheReferenceReturnsAndAfterASetting) {
  fe_config c = Bare();
  EnginePtr e(vc_fe_kws_init(&c));
  ASSERT_NE(nullptr, e);
  // The reference plays up to block 199, is zero for 250 blocks, which outlasts the monitor's
  // countdown of 100, and plays again from block 450.
  const int kReturn = 450;
  std::vector<int16_t> mic = Tone(kReturn + 320), ref = Noise(kReturn + 320);
  for (int b = 200; b < kReturn; ++b) {
    for (int i = 0; i < kBlock; ++i) ref[static_cast<size_t>(b) * kBlock + i] = 0;
  }
  Outputs r = Process(e.get(), mic, ref);
  EXPECT_EQ(1, e->switch_count);
  // The first return starts a 200-block ramp from 0.01.
  EXPECT_NEAR(0.01, BlockGain(r.out, mic, kReturn), 0.003);
  EXPECT_GT(BlockGain(r.out, mic, kReturn + 198), 0.9);
  // A linear ramp would stand near 0.5 half way, so this bound asks for a late rise. A geometric
  // one gives 0.01 * 100^(100/200) = 0.1 here and 0.955 at block 198.
  EXPECT_LT(BlockGain(r.out, mic, kReturn + 100), 0.2);
  for (int i = 0; i < kBlock; ++i) {
    ASSERT_EQ(mic[(kReturn + 200) * kBlock + i], r.out[(kReturn + 200) * kBlock + i]);
  }
  // The apply-scale ramp: 1000 ms of setting is 100 blocks rising from 0.01.
  const int k = kReturn + 210;
  // The ramp has to be set before the blocks it applies to: the next one processed is already at
  // 0.01. Blocks 660 to 760 are fed a second time, and as the bare chain has no latency the output
  // lines up with them.
  fe_engine_set_ramp(e.get(), 1000);
  Outputs s = Process(e.get(), mic, ref, k, 101);
  EXPECT_NEAR(0.01, BlockGain(s.out, mic, 0, k), 0.003);
  EXPECT_NEAR(0.95, BlockGain(s.out, mic, 99, k + 99), 0.01);
  for (int b = 1; b < 100; ++b) {
    // Rising, but for truncation noise on the 0.01 floor.
    EXPECT_GE(BlockGain(s.out, mic, b, k + b), BlockGain(s.out, mic, b - 1, k + b - 1) - 1e-4);
  }
  for (int i = 0; i < kBlock; ++i) ASSERT_EQ(mic[(k + 100) * kBlock + i], s.out[100 * kBlock + i]);
}

TEST(FeChainTest, DoubleTalkGainOnDelayedOutput) {
  testing::TempDir dir;
  const std::string model = dir.File("dtd.txt");
  // The opposite flag to the tap test: this model does detect near-end speech, so the gain opens.
  testing::WriteDetectorModel(model, true);
  fe_config c = Bare();
  c.vad_model_file = model.c_str();
  c.alg_VAD_delay = 20;
  EnginePtr e(vc_fe_kws_init(&c));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(320, e->latency);
  const std::vector<int16_t> mic = Tone(200), ref = Noise(200);
  Outputs r = Process(e.get(), mic, ref);
  // Gain 0 until the detector's onset, then 1 on the output 320 samples late.
  for (int i = 0; i < 20 * kBlock; ++i) ASSERT_EQ(0, r.out[i]);
  // The fade-in is over at block 150 and the output lags by two blocks, so from block 155 on the
  // samples must match exactly.
  for (size_t i = 155 * kBlock; i < r.out.size(); ++i) ASSERT_EQ(mic[i - 320], r.out[i]) << i;
}

TEST(FeChainTest, ResidualEchoStageTakesItsExponentsFromTheModelTail) {
  testing::TempDir dir;
  const std::string model = dir.File("aes.bin");
  testing::WriteUnitMaskModel(model, 3, "\n:0.5,0.9\n");
  fe_config c = Bare("aes_asr");
  c.alg_AEC_enable = 1;
  c.aes_model_file = model.c_str();
  // One exponent is given and one is negative, which asks for the model's own. The tail holds 0.5
  // and 0.9, so the engine must end up with 0.7 from the config and 0.9 from the tail.
  c.alg_AES_beta_vad = 0.7f;
  c.alg_AES_beta_asr = -1.0f;
  EnginePtr e(vc_fe_kws_init(&c));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(3, e->aes_inputs);
  EXPECT_EQ(320 + 480, e->latency);
  EXPECT_FLOAT_EQ(0.7f, e->aes->powers[0]);
  EXPECT_FLOAT_EQ(0.9f, e->aes->powers[1]);
  const std::vector<int16_t> mic = Tone(60), ref = Noise(60);
  Outputs r = Process(e.get(), mic, ref);
  double energy = 0;
  // Skips the first 40 blocks, where the fade-in and the latency keep the tap low.
  for (size_t i = 40 * kBlock; i < r.tap.size(); ++i) energy += double(r.tap[i]) * r.tap[i];
  EXPECT_GT(energy, 1e6);

  // Without a readable tail both configured exponents must be given.
  const std::string bare_model = dir.File("aes_plain.bin");
  testing::WriteUnitMaskModel(bare_model, 2, "");
  c.aes_model_file = bare_model.c_str();
  // beta_asr is still -1 and this model has no tail to supply it, so init fails; setting it to 1
  // below is enough to make the same model load.
  EXPECT_EQ(nullptr, EnginePtr(vc_fe_kws_init(&c)));
  c.alg_AES_beta_asr = 1.0f;
  EXPECT_NE(nullptr, EnginePtr(vc_fe_kws_init(&c)));
  const std::string absent = dir.File("absent.bin");
  // Both exponents are given by now, so the missing file alone must make init fail.
  c.aes_model_file = absent.c_str();
  EXPECT_EQ(nullptr, EnginePtr(vc_fe_kws_init(&c)));
}

TEST(FeChainTest, ModelTailExponents) {
  testing::TempDir dir;
  // Lifts each file above the 128-byte minimum and contains no colon, so the tail alone decides
  // the result.
  const std::string pad(200, 'x');
  struct Case {
    std::string tail;
    int result;
    float vad, asr;
  };
  // Text before the colon, an f after a number and trailing white space are accepted. The numbers
  // in failing rows are placeholders, as they are compared only when the result is 0.
  const Case cases[] = {
      {":0.6,1.2\n", 0, 0.6f, 1.2f},  {"x:0.5f,0.9f", 0, 0.5f, 0.9f},
      {":1,2 \r\n\t", 0, 1.0f, 2.0f}, {":,0.9\n", -1, 0, 0},  // empty first number
      {":0.5;0.9\n", -1, 0, 0},                               // no comma before the second
      {"0.5,0.9\n", -1, 0, 0},                                // no colon
      {":0.5,0-9\n", -1, 0, 0},                               // a character numbers do not hold
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tail);
    const std::string path = dir.File("m");
    testing::WriteFile(path, pad + k.tail);
    float vad = 0, asr = 0;
    ASSERT_EQ(k.result, fe_read_model_betas(path.c_str(), &vad, &asr));
    if (k.result == 0) {
      EXPECT_FLOAT_EQ(k.vad, vad);
      EXPECT_FLOAT_EQ(k.asr, asr);
    }
  }
  const std::string short_file = dir.File("short");
  // The same form of tail parses in the table above; here the file is just 9 bytes long.
  testing::WriteFile(short_file, ":0.5,0.9\n");
  float vad = 0, asr = 0;
  EXPECT_EQ(-1, fe_read_model_betas(short_file.c_str(), &vad, &asr));  // under 128 bytes
  EXPECT_EQ(-1, fe_read_model_betas(dir.File("none").c_str(), &vad, &asr));
}

}  // namespace
}  // namespace redezur
