/*
 * Tests the double-talk detector stage by stage and then as a whole. The high-pass filter and the
 * mel bands are compared with reference files that a Python script writes on first use. The state
 * model and the smoother are checked against hand-worked values. Model loading and the complete
 * detector run on small text models built here, whose output is fixed by their bias, so the timing
 * of decisions can be predicted exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aec/common/spectral_arrays.h"
#include "aec/dtd/dtd_hmm.h"
#include "aec/dtd/dtd_model.h"
#include "aec/dtd/dtd_smoother.h"
#include "aec/dtd/dtdvad.h"
#include "aec/dtd/flayer_codes.h"
#include "aec/dtd/hpf3.h"
#include "aec/dtd/melbank.h"
#include "testing/base/child_process.h"
#include "testing/base/temp_dir.h"

namespace redezur {
namespace aec {
namespace {

// The function-local statics run the generator once per process, on the first call. The directory
// object is never deleted, so the files stay available to later tests. A failed script yields an
// empty path, which callers must assert against before they read.
const std::string& FixtureDir() {
  static testing::TempDir* dir = new testing::TempDir();
  static const std::string path = [] {
    std::string script = std::string(REDEZUR_SOURCE_DIR) + "/tests/aec/dtd/dtd_fixture_gen.py";
    return testing::RunCommand({"/usr/bin/python3", script, dir->path()}) == 0 ? dir->path()
                                                                               : std::string();
  }();
  return path;
}

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  // Reads native-endian values with no header. Trailing bytes too few for a whole T are dropped,
  // so callers check the element count themselves.
  std::string bytes = testing::ReadFile(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

TEST(DtdTest, HighPassSetsMatchScipyDesigns) {
  ASSERT_FALSE(FixtureDir().empty());
  const std::vector<double> sets = ReadRaw<double>(FixtureDir() + "/hpf_sets.bin");
  // Ten sets of eight coefficients. Set k starts at (k - 1) * 8 because sets count from 1.
  ASSERT_EQ(80u, sets.size());
  for (int k = 1; k <= 10; ++k) {
    float c[8];
    ASSERT_TRUE(hpf3_coefficients(k, c));
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(sets[(k - 1) * 8 + i], c[i], 2e-6) << k << " " << i;
  }
  // The rows the design is known by.
  struct Row {
    int set;
    float g, a1, a2, a3;
  };
  for (const Row& r : {Row{1, 0.98055625f, -2.9607308f, 2.9222288f, -0.96149057f},
                       Row{4, 0.95209324f, -2.901835f, 2.8084292f, -0.9064815f},
                       Row{10, 0.8975873f, -2.7841194f, 2.5909162f, -0.80566299f}}) {
    float c[8];
    hpf3_coefficients(r.set, c);
    EXPECT_NEAR(r.g, c[0], 1e-6);
    // The numerator is g times (1 - 1/z) cubed, that is g, -3g, 3g, -g. For set 4, g = 0.95209324
    // gives -2.8562797. Entries 4 to 7 are the denominator, with its leading 1 stored.
    EXPECT_NEAR(-3 * r.g, c[1], 3e-6);
    EXPECT_EQ(1.0f, c[4]);
    EXPECT_NEAR(r.a1, c[5], 2e-6);
    EXPECT_NEAR(r.a2, c[6], 2e-6);
    EXPECT_NEAR(r.a3, c[7], 2e-6);
  }
  float c[8];
  // The coefficient lookup refuses set 0, although hpf3_create accepts it below as a filter that
  // passes its input through.
  EXPECT_FALSE(hpf3_coefficients(0, c));
  EXPECT_FALSE(hpf3_coefficients(11, c));
}

TEST(DtdTest, HighPassFiltersLikeScipyAcrossCalls) {
  ASSERT_FALSE(FixtureDir().empty());
  const std::vector<float> x = ReadRaw<float>(FixtureDir() + "/hpf_in.bin");
  const std::vector<double> want = ReadRaw<double>(FixtureDir() + "/hpf_out.bin");
  const int n = 320, calls = 4;
  ASSERT_EQ(size_t(2 * n * calls), x.size());
  hpf3* f = nullptr;
  ASSERT_EQ(kFlOk, hpf3_create(2, n, 4, &f));
  float_matrix* m = nullptr;
  ASSERT_EQ(0, float_matrix_create(2, n, false, &m));
  double worst = 0;
  for (int call = 0; call < calls; ++call) {
    // The input file holds all 1280 samples of channel 0, then those of channel 1. Call 2 of
    // channel 1 therefore starts at 1280 + 2 * 320 = 1920. The reference is one continuous run, so
    // a filter that lost its history between calls would differ at the start of a frame.
    for (int c = 0; c < 2; ++c) std::memcpy(m->row[c], &x[c * n * calls + call * n], n * 4);
    hpf3_process(f, m, m);
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < n; ++i) {
        worst = std::max(worst, std::fabs(m->row[c][i] - want[c * n * calls + call * n + i]));
      }
    }
  }
  // A direct-form filter with poles this close to 1 keeps about 4e-4 of
  // binary32 rounding on full-scale noise.
  EXPECT_LT(worst, 1e-3);
  float_matrix_free(m);
  hpf3_free(f);

  hpf3* g = nullptr;
  EXPECT_EQ(kFlInvalid, hpf3_create(2, n, 11, &g));
  ASSERT_EQ(kFlOk, hpf3_create(1, 4, 0, &g));
  float_matrix *in = nullptr, *out = nullptr;
  float_matrix_create(1, 4, false, &in);
  float_matrix_create(1, 4, false, &out);
  for (int i = 0; i < 4; ++i) in->row[0][i] = float(i + 1);
  hpf3_process(g, in, out);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(float(i + 1), out->row[0][i]);
  float_matrix_free(in);
  float_matrix_free(out);
  hpf3_free(g);
}

TEST(DtdTest, MelBandsMatchNumpyInEveryMode) {
  ASSERT_FALSE(FixtureDir().empty());
  const std::vector<float> spec = ReadRaw<float>(FixtureDir() + "/mel_spectra.bin");
  const int dim = 320, bands = 40, frames = 4;
  // Four frames of two channels with 320 complex bins, two floats to a bin, make 5120 floats, so
  // one frame is 1280.
  ASSERT_EQ(size_t(frames * 2 * dim * 2), spec.size());
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    const std::vector<double> want =
        ReadRaw<double>(FixtureDir() + "/mel_mode" + std::to_string(mode) + ".bin");
    melbank* bank = nullptr;
    ASSERT_EQ(kFlOk, melbank_create(0, 2, dim, bands, mode, &bank, 0.0f, 0.0f));
    complex_matrix* s = nullptr;
    complex_matrix_create(2, dim, true, &s);
    std::vector<float> out(2 * bands);
    float* rows[2] = {out.data(), out.data() + bands};
    std::vector<float> frame(spec.size() / frames);
    for (int t = 0; t < frames; ++t) {
      std::memcpy(frame.data(), &spec[t * frame.size()], frame.size() * 4);
      // The rows are pointed at storage the vector owns. Channel 1 starts 2 * dim floats in, after
      // the interleaved bins of channel 0.
      s->row[0] = frame.data();
      s->row[1] = frame.data() + 2 * dim;
      melbank_compute(bank, s, rows);
      for (int i = 0; i < 2 * bands; ++i) {
        const double w = want[t * 2 * bands + i];
        // The tolerance is absolute up to magnitude 1 and relative beyond it, so a reference of
        // -75 allows 0.075.
        EXPECT_NEAR(w, out[i], 1e-3 * std::max(1.0, std::fabs(w))) << t << " " << i;
      }
      if (mode == 0 && t == 1) {
        // Frame 1 of channel 1 is silent: every band at the floor.
        for (int b = 0; b < bands; ++b) EXPECT_EQ(-75.0f, out[bands + b]);
      }
    }
    complex_matrix_free(s);
    melbank_free(bank);
  }
}

TEST(DtdTest, HmmStartsAndNormalises) {
  dtd_hmm* h = nullptr;
  ASSERT_EQ(kFlOk, dtd_hmm_create(2, 0, &h, 0.0f));
  // Neither 100 nor 0.99 is passed in, so dtd_hmm_create must supply both itself when given zeros.
  EXPECT_EQ(100, h->history);
  EXPECT_FLOAT_EQ(0.99f, h->p);
  EXPECT_FLOAT_EQ(0.75f, h->alpha[0]);
  EXPECT_FLOAT_EQ(0.25f, h->alpha[1]);
  // 3.001 + 2.001 = 5.002, so a[0] and a[1] sum to one.
  EXPECT_FLOAT_EQ(3.001f / 5.002f, h->a[0]);
  EXPECT_FLOAT_EQ(2.001f / 5.002f, h->a[1]);
  EXPECT_FLOAT_EQ(2.001f / 5.002f, h->a[2]);
  dtd_hmm_free(h);
  float zeros[3] = {0, 0, 0};
  // A vector with zero sum cannot be divided by it and must come out uniform instead.
  prob_normalize(zeros, 3);
  for (float z : zeros) EXPECT_FLOAT_EQ(1.0f / 3, z);
}

// Runs the smoother on a sequence of (no speech, speech) frames and returns
// the decision after each frame.
std::vector<float> Decisions(int onset, int release, const std::vector<int>& speech) {
  dtd_smoother* s = nullptr;
  EXPECT_EQ(kFlOk, dtd_smoother_create(1, onset, release, &s, 0.0f));
  fl_matrix out;
  fl_matrix_create(1, 2, false, &out);
  std::vector<float> d;
  for (int v : speech) {
    // Column 0 is the probability of no speech and column 1 that of speech, in the order of the
    // network's outputs. The two sum to 1.
    out.row[0][0] = v ? 0.05f : 0.95f;
    out.row[0][1] = v ? 0.95f : 0.05f;
    dtd_smoother_update(s, &out);
    d.push_back(dtd_smoother_decisions(s)[0]);
  }
  fl_matrix_free(&out);
  dtd_smoother_free(s);
  return d;
}

TEST(DtdTest, OnsetAndReleaseNeedFullRunsOfPathStates) {
  std::vector<int> seq(30, 0);
  seq.insert(seq.end(), 14, 1);
  seq.insert(seq.end(), 30, 0);
  std::vector<float> d = Decisions(15, 10, seq);
  for (float v : d) EXPECT_EQ(0.0f, v);  // 14 speech frames do not switch it on

  seq.assign(30, 0);
  seq.insert(seq.end(), 40, 1);
  seq.insert(seq.end(), 12, 0);
  d = Decisions(15, 10, seq);
  // Speech starts at index 30, so index 43 is its 14th frame and still off. Silence starts at
  // index 70, and index 78, its 9th frame, is still on.
  EXPECT_EQ(0.0f, d[30 + 13]);
  EXPECT_EQ(1.0f, d[30 + 14]);  // the 15th speech frame
  EXPECT_EQ(1.0f, d[70 + 8]);
  EXPECT_EQ(0.0f, d[70 + 9]);  // the 10th frame of silence
}

// A model text file: one Dense layer 80 -> 2 with zero weights, a bias and
// softmax, so the network says "speech" or "no speech" whatever it hears.
std::string DenseModel(float bias0, float bias1, int extra_values, int out_dim = 2,
                       int in_dim = 80) {
  // Ten header values, then a ten-value layer record. Both repeat the widths, and the record ends
  // in the bias flag 1 and activation 4, softmax.
  std::vector<float> v = {1, 1, float(in_dim), float(out_dim), 1, 0, 0, 0, 0, 0,
                          1, 0, float(in_dim), float(out_dim), 1, 4, 0, 0, 0, 0};
  // Weight rows and the bias are padded to multiples of four floats. For 80 -> 2 the file holds 20
  // + 2 * 80 + 4 = 184 values. The padding also gives bias[1] a place when out_dim is 1.
  v.resize(v.size() + size_t(out_dim) * 4 * ((in_dim + 3) / 4), 0.0f);
  std::vector<float> bias(4 * ((out_dim + 3) / 4), 0.0f);
  bias[0] = bias0;
  bias[1] = bias1;
  v.insert(v.end(), bias.begin(), bias.end());
  v.resize(v.size() + extra_values, 0.0f);
  std::string text = "# detector test model\n";
  // Each line is the bit pattern of a float printed as a signed decimal integer, so 1.0f becomes
  // 1065353216 and no precision is lost.
  for (float f : v) {
    int32_t bits;
    std::memcpy(&bits, &f, 4);
    text += std::to_string(bits) + "\n";
  }
  return text;
}

TEST(DtdTest, ModelStageRefusesModelsItCannotUse) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    int expect;
  };
  const Case cases[] = {
      {"usable", DenseModel(0, 8, 0), kFlOk},
      {"one value too many", DenseModel(0, 8, 1), kFlInvalid},
      {"one output", DenseModel(0, 8, 0, 1), kFlInvalid},
      {"input narrower than the bands", DenseModel(0, 8, 0, 2, 39), kFlInvalid},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("m.txt");
    testing::WriteFile(path, c.text);
    const dtd_model_config config{1, 1, 1, 320, 0.0f, 0.3f, 0.2f, path.c_str()};
    dtd_model* m = nullptr;
    EXPECT_EQ(c.expect, dtd_model_create(&config, &m)) << c.what;
    if (m != nullptr) {
      // 0.3 s and 0.2 s are turned into counts of frames. A 320-sample frame lasts 20 ms, giving
      // 15 and 10, and the 160-sample configuration below gives 30 and 20.
      EXPECT_EQ(15, m->smoother->onset);
      EXPECT_EQ(10, m->smoother->release);
    }
    dtd_model_free(m);
  }
  const std::string path = dir.File("m.txt");
  testing::WriteFile(path, DenseModel(0, 8, 0));
  const dtd_model_config fast{1, 1, 1, 160, 0.0f, 0.3f, 0.2f, path.c_str()};
  dtd_model* m = nullptr;
  ASSERT_EQ(kFlOk, dtd_model_create(&fast, &m));
  EXPECT_EQ(30, m->smoother->onset);
  EXPECT_EQ(20, m->smoother->release);
  dtd_model_free(m);
  const std::string absent = dir.File("absent");
  const dtd_model_config missing{1, 1, 1, 320, 0.0f, 0.3f, 0.2f, absent.c_str()};
  EXPECT_EQ(kFlInvalid, dtd_model_create(&missing, &m));
  EXPECT_EQ(nullptr, dtdvad_create(absent.c_str()));
}

TEST(DtdTest, DetectorDecidesEveryTwentyMilliseconds) {
  testing::TempDir dir;
  const std::string speech = dir.File("speech.txt"), quiet = dir.File("quiet.txt");
  testing::WriteFile(speech, DenseModel(0, 8, 0));
  testing::WriteFile(quiet, DenseModel(8, 0, 0));
  std::vector<float> near(160), ref(160);
  for (int i = 0; i < 160; ++i) {
    near[i] = 0.1f * std::sin(0.3f * i);
    ref[i] = 0.05f * std::cos(0.2f * i);
  }
  dtdvad* d = dtdvad_create(speech.c_str());
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(320, d->frame);
  // Decisions only change on the second call of each 20-ms frame; onset
  // takes 15 frames of speech in the path.
  for (int call = 1; call <= 40; ++call) {
    const float gain = dtdvad_process(d, near.data(), ref.data());
    // Two calls of 160 samples fill one 320-sample frame, so call 30 completes the 15th frame and
    // is the first to return 1.
    EXPECT_EQ(call >= 30 ? 1.0f : 0.0f, gain) << call;
  }
  dtdvad_free(d);
  d = dtdvad_create(quiet.c_str());
  ASSERT_NE(nullptr, d);
  for (int call = 1; call <= 40; ++call)
    EXPECT_EQ(0.0f, dtdvad_process(d, near.data(), ref.data()));
  dtdvad_free(d);
}

}  // namespace
}  // namespace aec
}  // namespace redezur
